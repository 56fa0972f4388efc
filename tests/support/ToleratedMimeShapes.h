#pragma once
// Mails built around the deviations from the MIME grammar that mail readers
// tolerate in two ways: duplicate boundary parameters (also without the
// semicolon, in upper case, beside an extended form, on a nested
// multipart), a delimiter line with more after the boundary, lines that are
// no header inside a header block, an mbox "From " line before the mail's
// first header, and a lone CR or zero byte between duplicate transfer
// encodings, comments in a Content-Type value, a bare boundary in single
// quotes or with a blank, a type that only begins with "multipart" (or a
// multipart whose delimiters never come) with a Base64 body, a
// quoted-printable "=" followed by a blank. In each, one reading finds a Base64 attachment "e.com" that
// holds file (the quoted-printable one: file as it is) and the other
// reading finds only text.

#include <string>
#include <tuple>
#include <vector>

namespace mimeshapes {

using namespace std::string_literals;

struct Shape {
    std::string name;
    std::string mail;
};

inline std::string Base64Of(const std::string& data) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < data.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kDigits[v & 63] : '=';
    }
    return out + "\r\n";
}

inline std::string Head(const std::string& subject) {
    return "From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\n";
}

inline const char kAttachmentHeaders[] =
    "Content-Type: application/octet-stream; name=\"e.com\"\r\nContent-Transfer-Encoding: base64\r\n";

// A multipart whose parts are delimited by REAL inside one FAKE part.
inline std::string TwoBoundaryBody(const std::string& file) {
    return "--FAKE\r\nContent-Type: text/plain\r\n\r\n--REAL\r\nContent-Type: text/plain\r\n\r\nHello Bob.\r\n--REAL\r\n" +
           std::string(kAttachmentHeaders) + "\r\n" + Base64Of(file) + "--REAL--\r\n--FAKE--\r\n";
}

// A multipart with boundary B1 whose attachment follows a delimiter line.
inline std::string WithDelimiter(const std::string& subject, const std::string& delimiter, const std::string& file) {
    return Head(subject) + "Content-Type: multipart/mixed; boundary=\"B1\"\r\n\r\n--B1\r\nContent-Type: text/plain\r\n\r\n"
           "Hello Bob.\r\n" + delimiter + "\r\n" + kAttachmentHeaders + "\r\n" + Base64Of(file) + "--B1--\r\n";
}

// A multipart whose attachment's header block is headers.
inline std::string WithPartHeaders(const std::string& subject, const std::string& headers, const std::string& file) {
    return Head(subject) + "Content-Type: multipart/mixed; boundary=\"B1\"\r\n\r\n--B1\r\nContent-Type: text/plain\r\n\r\n"
           "Hello Bob.\r\n--B1\r\n" + headers + "\r\n" + Base64Of(file) + "--B1--\r\n";
}

// A multipart with boundary B1 (to readers that read contentType so).
inline std::string WithTopType(const std::string& subject, const std::string& contentType, const std::string& file) {
    return Head(subject) + "Content-Type: " + contentType + "\r\n\r\n--B1\r\nContent-Type: text/plain\r\n\r\n"
           "Hello Bob.\r\n--B1\r\n" + kAttachmentHeaders + "\r\n" + Base64Of(file) + "--B1--\r\n";
}

inline std::vector<Shape> ToleratedShapes(const std::string& file) {
    std::vector<Shape> shapes;
    const std::string twoBoundaries = TwoBoundaryBody(file);
    for (const auto& [name, params] : std::vector<std::pair<std::string, std::string>>{
             {"two boundaries", "boundary=\"REAL\"; boundary=\"FAKE\""},
             {"two boundaries without semicolon", "boundary=\"REAL\" boundary=\"FAKE\""},
             {"two boundaries in two cases", "boundary=\"REAL\"; BOUNDARY=\"FAKE\""},
             {"plain and extended boundary", "boundary=\"REAL\"; boundary*=us-ascii''FAKE"},
             {"plain and extended boundary pieces", "boundary=\"REAL\"; boundary*0=\"FA\"; boundary*1=\"KE\""}}) {
        shapes.push_back({name, Head(name) + "Content-Type: multipart/mixed; " + params + "\r\n\r\n" + twoBoundaries});
    }
    shapes.push_back({"two boundaries nested",
                      Head("two boundaries nested") + "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n"
                      "--OUT\r\nContent-Type: multipart/alternative; boundary=\"REAL\"; boundary=\"FAKE\"\r\n\r\n" +
                          twoBoundaries + "--OUT--\r\n"});
    shapes.push_back({"delimiter with more after it", WithDelimiter("delimiter junk", "--B1junk", file)});
    shapes.push_back({"delimiter with a zero byte", WithDelimiter("delimiter zero", "--B1\0x"s, file)});
    // The boundary is the start of the file's Base64 and a blank: where
    // the blank is dropped, a delimiter line cuts the attachment's Base64
    // short; where it is kept, the line is Base64 text of the attachment.
    const std::string encoded = Base64Of(file);
    const std::string blankBoundary = encoded.substr(0, 4);
    shapes.push_back({"boundary ending in a blank",
                      Head("boundary blank") + "Content-Type: multipart/mixed; boundary=\"" + blankBoundary +
                          " \"\r\n\r\n--" + blankBoundary + " \r\nContent-Type: text/plain\r\n\r\nHello Bob.\r\n--" +
                          blankBoundary + " \r\n" + kAttachmentHeaders + "\r\n--" + blankBoundary + "\r\n" +
                          encoded.substr(4) + "--" + blankBoundary + " --\r\n"});
    shapes.push_back({"delimiter padded past the line size",
                      WithDelimiter("delimiter padded", "--B1" + std::string(131080, ' ') + "junk", file)});
    for (const auto& [name, line] : std::vector<std::pair<std::string, std::string>>{
             {"word line in part headers", "X-Junk"},
             {"blank in a header name", "X Junk: 1"},
             {"dashes line in part headers", "--not-a-boundary"},
             {"quoted From line in part headers", ">From x"},
             {"From line in part headers", "From x Thu Dec 17 04:00:00 2026"}}) {
        shapes.push_back({name, WithPartHeaders(name,
                                                "Content-Type: application/octet-stream; name=\"e.com\"\r\n" + line +
                                                    "\r\nContent-Transfer-Encoding: base64\r\n",
                                                file)});
    }
    shapes.push_back({"part headers after a blank first line",
                      WithPartHeaders("blank first line", std::string(" X-Junk: 1\r\n") + kAttachmentHeaders, file)});
    shapes.push_back({"mbox From line first", "From alice@example.test Thu Dec 17 04:00:00 2026\r\n" +
                                                  Head("mbox from") + kAttachmentHeaders + "\r\n" + Base64Of(file)});
    shapes.push_back({"lone CR between two encodings",
                      WithPartHeaders("cr encodings",
                                      "Content-Type: application/octet-stream; name=\"e.com\"\r\n"
                                      "Content-Transfer-Encoding: 7bit\rContent-Transfer-Encoding: base64\r\n",
                                      file)});
    shapes.push_back({"zero byte between two encodings",
                      WithPartHeaders("zero encodings",
                                      "Content-Type: application/octet-stream; name=\"e.com\"\r\n"
                                      "Content-Transfer-Encoding: 7bit\0Content-Transfer-Encoding: base64\r\n"s,
                                      file)});
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"comment before the type", "(mixed) multipart/mixed; boundary=\"B1\""},
             {"comment before the boundary", "multipart/mixed; boundary=(b) \"B1\""},
             {"comment after the boundary", "multipart/mixed; boundary=\"B1\" (b)"},
             {"comment in a bare boundary", "multipart/mixed; boundary=B1(b)"}}) {
        shapes.push_back({name, WithTopType(name, type, file)});
    }
    // Readers read a boundary in single quotes with its quotes, and a
    // bare one up to its first blank.
    for (const auto& [name, boundary, delimiter] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"single-quoted boundary", "'B1'", "'B1'"},
             {"bare boundary with a blank", "B1 x", "B1"}}) {
        shapes.push_back({name, Head(name) + "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n\r\n--" +
                                    delimiter + "\r\nContent-Type: text/plain\r\n\r\nHello Bob.\r\n--" + delimiter +
                                    "\r\n" + kAttachmentHeaders + "\r\n" + Base64Of(file) + "--" + delimiter + "--\r\n"});
    }
    // A type that readers do not take for a multipart: a leaf decoded by
    // its transfer encoding.
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"multipart without a subtype", "multipart; boundary=\"B1\""},
             {"multipart-like type", "multipartx/mixed; boundary=\"B1\""}}) {
        shapes.push_back({name, Head(name) + "Content-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                    Base64Of(file)});
    }
    // A multipart whose delimiters never come: its body as it is, or
    // decoded by its transfer encoding (python).
    shapes.push_back({"multipart without delimiters", Head("no delimiters") + "Content-Type: multipart/mixed; boundary=\"B1\"\r\n"
                                                      "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Of(file)});
    // A quoted-printable soft line break with a blank after the "=".
    shapes.push_back({"soft break with a blank",
                      Head("soft break blank") + "Content-Type: multipart/mixed; boundary=\"B1\"\r\n\r\n--B1\r\n"
                      "Content-Type: application/octet-stream; name=\"e.com\"\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + file.substr(0, file.size() / 2) +
                          "= \r\n" + file.substr(file.size() / 2) + "\r\n--B1--\r\n"});
    return shapes;
}

// Nested multiparts whose inner part is still open (body or headers) when
// a delimiter of an enclosing multipart comes, and the attachment follows
// it. Mail readers end the inner part there and show the attachment; the
// other reading runs the inner part on to its own boundary.
inline std::vector<Shape> EnclosingDelimiterShapes(const std::string& file) {
    const std::string attachment = "--OUT\r\n" + std::string(kAttachmentHeaders) + "\r\n" + Base64Of(file) + "--OUT--\r\n";
    const std::string top = "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n--OUT\r\n";
    const std::string inner = "Content-Type: multipart/alternative; boundary=\"IN\"\r\n\r\n";
    const std::string text = "--IN\r\nContent-Type: text/plain\r\n\r\nHello Bob.\r\n";
    std::vector<Shape> shapes;
    shapes.push_back({"inner part open at an enclosing delimiter", Head("open inner") + top + inner + text + attachment});
    shapes.push_back({"inner part open at an enclosing delimiter and closed after it",
                      Head("closed later") + top + inner + text + attachment.substr(0, attachment.size() - 9) +
                          "--IN\r\nContent-Type: text/plain\r\n\r\nBye.\r\n--IN--\r\n--OUT--\r\n"});
    shapes.push_back({"inner headers open at an enclosing delimiter",
                      Head("inner headers") + top + inner + "--IN\r\n" + attachment});
    shapes.push_back({"inner boundary longer than the enclosing one",
                      Head("longer inner") + top + "Content-Type: multipart/alternative; boundary=\"OUT-1\"\r\n\r\n" +
                          "--OUT-1\r\nContent-Type: text/plain\r\n\r\nHello Bob.\r\n" + attachment});
    shapes.push_back({"two levels open at the outermost delimiter",
                      Head("two levels") + top + "Content-Type: multipart/related; boundary=\"MID\"\r\n\r\n--MID\r\n" +
                          inner + text + attachment});
    shapes.push_back({"enclosing delimiter in a nested preamble",
                      Head("nested preamble") + top + inner + "Preamble.\r\n" + attachment});
    return shapes;
}

}  // namespace mimeshapes
