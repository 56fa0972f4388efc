#!/usr/bin/python3
"""Peers of the FTP proxy tests, on 127.0.0.1 unless told another address.

server ROOT [PORT [ADDRESS]]
    A pyftpdlib server over ROOT (anonymous with write access, and the user
    "bob" with the password "hunter2"); prints "PORT <n>" and serves until
    its standard input closes. Like ProFTPD and Pure-FTPd it reads a name
    that begins with "~" alone, "~/" or "~user/" in a home directory (the
    root for every user); like ProFTPD's mod_copy and mod_site_misc it
    copies with SITE CPFR and SITE CPTO and links with SITE SYMLINK; like
    ProFTPD it expands wildcards in LIST and NLST ("ls" style: a directory
    that matches is listed; "\\x" reads as "x", "{a,b}" as either, a
    wildcard matches leading dots and "..", as with GLOB_PERIOD; several
    names are listed each), ends
    listing options at blanks and tabs, and lists recursively with the
    option -R (such listings name each file by its path).

client PROXY_PORT SERVER_PORT SCENARIO WORKDIR
    Runs one scenario with ftplib against the proxy and prints one line per
    step ("name: result"); the test compares files and lines. The scenario
    "sequence" downloads the files named in WORKDIR/sequence.txt.
"""

import fnmatch
import ftplib
import glob
import io
import logging
import os
import re
import shutil
import socket
import sys
import threading
import warnings


def serve(root, port, host="127.0.0.1"):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.filesystems import AbstractedFS
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    class HomeNamesFS(AbstractedFS):
        # Every login's home is the root here, every user's too.
        def ftpnorm(self, ftppath):
            if ftppath.startswith("~"):
                slash = ftppath.find("/")
                ftppath = "/" + (ftppath[slash + 1:] if slash >= 0 else "")
            return AbstractedFS.ftpnorm(self, ftppath)

    class CopyingHandler(FTPHandler):
        proto_cmds = dict(FTPHandler.proto_cmds)
        proto_cmds["SITE CPFR"] = dict(perm="r", auth=True, arg=True, help="SITE CPFR <SP> path")
        proto_cmds["SITE CPTO"] = dict(perm="w", auth=True, arg=True, help="SITE CPTO <SP> path")
        proto_cmds["SITE SYMLINK"] = dict(perm=None, auth=True, arg=True, help="SITE SYMLINK <SP> from to")
        copy_from = None

        def ftp_SITE_CPFR(self, path):
            self.copy_from = path
            self.respond("350 File or directory exists, ready for destination name")

        def ftp_SITE_CPTO(self, path):
            if self.copy_from is None:
                self.respond("503 Bad sequence of commands")
                return
            shutil.copyfile(self.copy_from, path)
            self.copy_from = None
            self.respond("250 Copy successful")

        def pre_process_command(self, line, cmd, arg):
            if cmd in ("LIST", "NLST") and self.authenticated:
                # Options end at a blank or a tab.
                words = re.split(r"[ \t]+", arg, maxsplit=1)
                recursive = False
                options = False
                while words and words[0].startswith("-"):
                    options = True
                    recursive = recursive or "R" in words.pop(0)
                    words = re.split(r"[ \t]+", words[0], maxsplit=1) if words else []
                pattern = " ".join(words)
                # Several names are listed each, as ls lists them.
                targets = pattern.split() or [self.fs.cwd]
                if recursive or len(targets) > 1 or re.search(r"[*?[{\\]", pattern):
                    names = [n for t in targets for n in self.expand(t, recursive)]
                    self.push_dtp_data("".join(n + "\r\n" for n in names).encode(), cmd=cmd)
                    return
                if options:
                    arg = pattern
            FTPHandler.pre_process_command(self, line, cmd, arg)

        def expand(self, pattern, recursive):
            names = []
            matches = set()
            for one in braces(pattern):
                # glob(3) reads "\x" as "x".
                one = re.sub(r"\\(.)", lambda m: glob.escape(m.group(1)), one)
                matches.update(expand_leading_dots(self.fs.ftp2fs(one)))
            for match in sorted(matches):
                if not self.fs.validpath(match):
                    continue
                if not os.path.isdir(match):
                    names.append(self.fs.fs2ftp(match))
                    continue
                for top, dirs, files in os.walk(match):
                    names.extend(self.fs.fs2ftp(os.path.join(top, f)) for f in sorted(files))
                    if not recursive:
                        break
            return names

        def ftp_SITE_SYMLINK(self, line):
            source, target = line.split(" ", 1)
            os.symlink(self.fs.ftp2fs(source), self.fs.ftp2fs(target))
            self.respond("200 SITE SYMLINK command successful")

    logging.basicConfig(level=logging.ERROR)
    # The test server's anonymous user writes on purpose.
    warnings.filterwarnings("ignore", category=RuntimeWarning)
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root, perm="elradfmwMT")
    authorizer.add_user("bob", "hunter2", root, perm="elradfmw")
    handler = CopyingHandler
    handler.abstracted_fs = HomeNamesFS
    handler.authorizer = authorizer
    handler.permit_foreign_addresses = False
    handler.passive_ports = None
    server = FTPServer((host, port), handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)

    def stop_on_eof():
        sys.stdin.read()
        server.close_all()

    threading.Thread(target=stop_on_eof, daemon=True).start()
    try:
        server.serve_forever(timeout=0.2, blocking=True, handle_exit=False)
    except Exception:
        pass


def expand_leading_dots(pattern):
    """glob(3) with GLOB_PERIOD: a wildcard matches a leading dot, "."
    and ".." included (Python's glob lists neither)."""
    paths = ["/"]
    for part in pattern.split("/"):
        if not part:
            continue
        found = []
        for base in paths:
            if not glob.has_magic(part):
                names = [part]
            elif os.path.isdir(base):
                names = [n for n in os.listdir(base) + [".", ".."] if fnmatch.fnmatchcase(n, part)]
            else:
                names = []
            found.extend(os.path.join(base, n) for n in names if os.path.lexists(os.path.join(base, n)))
        paths = found
    return [os.path.normpath(p) for p in paths]


def braces(pattern):
    """The patterns "{a,b}" stands for, as glob(3) with GLOB_BRACE reads it."""
    found = re.search(r"\{([^{}]*)\}", pattern)
    if not found:
        return [pattern]
    return [p for alternative in found.group(1).split(",")
            for p in braces(pattern[:found.start()] + alternative + pattern[found.end():])]


def step(name, action):
    try:
        result = action()
    except ftplib.all_errors as e:
        result = "ERR " + str(e).strip()
    print("%s: %s" % (name, result), flush=True)


def connect(proxy_port, user, password):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", proxy_port, timeout=20)
    ftp.login(user, password)
    return ftp


def client(proxy_port, server_port, scenario, workdir):
    target = "@127.0.0.1:%d" % server_port
    if scenario in ("transfers", "active"):
        ftp = connect(proxy_port, "anonymous" + target, "guest@example.test")
        ftp.set_pasv(scenario != "active")
        step("pwd", ftp.pwd)
        step("list", lambda: "|".join(sorted(line.split()[-1] for line in lines(ftp, "LIST"))))
        step("nlst", lambda: "|".join(sorted(ftp.nlst())))
        step("cwd", lambda: ftp.cwd("sub"))
        step("pwd2", ftp.pwd)
        step("cdup", lambda: ftp.sendcmd("CDUP"))
        with open(os.path.join(workdir, "got.bin"), "wb") as out:
            step("retr", lambda: ftp.retrbinary("RETR big.bin", out.write, blocksize=65536))
        with open(os.path.join(workdir, "send.bin"), "rb") as source:
            step("stor", lambda: ftp.storbinary("STOR sub/up.bin", source, blocksize=8192))
        with open(os.path.join(workdir, "send.bin"), "rb") as source:
            step("stor2", lambda: ftp.storbinary("STOR up2.bin", source, blocksize=65536))
        step("size", lambda: ftp.sendcmd("SIZE big.bin"))
        step("missing", lambda: ftp.retrbinary("RETR nosuch.bin", lambda b: None))
        step("quit", ftp.quit)
    elif scenario == "size":
        # SIZE before any TYPE of the client, and again after a listing,
        # which the server is sent in ASCII mode.
        ftp = connect(proxy_port, "anonymous" + target, "x")
        step("size_first", lambda: ftp.sendcmd("SIZE hello.txt"))
        step("list", lambda: "|".join(sorted(line.split()[-1] for line in lines(ftp, "LIST"))))
        step("size_after_list", lambda: ftp.sendcmd("SIZE big.bin"))
        step("quit", ftp.quit)
    elif scenario == "eicar":
        ftp = connect(proxy_port, "anonymous" + target, "x")
        sink = io.BytesIO()
        step("eicar", lambda: ftp.retrbinary("RETR eicar.com", sink.write))
        step("eicar_bytes", lambda: str(sink.getbuffer().nbytes))
        step("after", lambda: ftp.sendcmd("NOOP"))
        step("quit", ftp.quit)
    elif scenario == "commands":
        ftp = connect(proxy_port, "bob:inline-secret" + target, "hunter2")
        step("type_a", lambda: ftp.sendcmd("TYPE A"))
        step("type_e", lambda: ftp.sendcmd("TYPE E"))
        step("rest", lambda: ftp.sendcmd("REST 100"))
        step("retr_nodata", lambda: ftp.sendcmd("RETR big.bin"))
        step("port_other", lambda: ftp.sendcmd("PORT 10,0,0,5,4,0"))
        step("port_low", lambda: ftp.sendcmd("PORT 127,0,0,1,0,21"))
        step("port_short", lambda: ftp.sendcmd("PORT 127,0,0"))
        # The client's own listening port; the proxy's own port is never a
        # data port.
        own = socket.socket()
        own.bind(("127.0.0.1", 0))
        own.listen(1)
        own_port = own.getsockname()[1]
        step("port_own", lambda: ftp.sendcmd("PORT 127,0,0,1,%d,%d" % (own_port >> 8, own_port & 255)))
        step("port_gateway", lambda: ftp.sendcmd("PORT 127,0,0,1,%d,%d" % (proxy_port >> 8, proxy_port & 255)))
        step("eprt", lambda: ftp.sendcmd("EPRT |1|10.0.0.5|25|"))
        step("dotdot", lambda: ftp.sendcmd("PASV") and ftp.sendcmd("RETR /a/../etc/passwd"))
        step("stor_denied", lambda: ftp.storbinary("STOR nodir/x.bin", io.BytesIO(b"data")))
        step("abort", lambda: abort_download(ftp, "huge.bin"))
        with open(os.path.join(workdir, "again.bin"), "wb") as out:
            step("again", lambda: ftp.retrbinary("RETR huge.bin", out.write, blocksize=65536))
        step("quit", ftp.quit)
    elif scenario == "sequence":
        # RETR of the names in WORKDIR/sequence.txt in turn on one
        # connection, each into WORKDIR/got-NAME.
        ftp = connect(proxy_port, "anonymous" + target, "x")
        with open(os.path.join(workdir, "sequence.txt")) as names:
            for name in names.read().split():
                with open(os.path.join(workdir, "got-" + name), "wb") as out:
                    step(name, lambda: ftp.retrbinary("RETR " + name, out.write, blocksize=65536))
        step("quit", ftp.quit)
    elif scenario == "twosessions":
        # Two sessions at once, one in "sub", one at "/": each SIZE is
        # answered in its own session's directory.
        a = connect(proxy_port, "anonymous" + target, "x")
        step("a_cwd", lambda: a.cwd("sub"))
        b = connect(proxy_port, "anonymous" + target, "x")
        step("b_size", lambda: b.sendcmd("SIZE same.txt"))
        step("a_size", lambda: a.sendcmd("SIZE same.txt"))
        step("b_size2", lambda: b.sendcmd("SIZE same.txt"))
        step("a_quit", a.quit)
        step("b_quit", b.quit)
    elif scenario == "aliases":
        # The older command names and the commands that show a name over
        # the control connection, against a refused directory "private".
        ftp = connect(proxy_port, "anonymous" + target, "x")
        step("xcwd", lambda: ftp.sendcmd("XCWD private"))
        step("xpwd", lambda: ftp.sendcmd("XPWD"))
        step("size_after_xcwd", lambda: ftp.sendcmd("SIZE secret.txt"))
        step("xcup", lambda: ftp.sendcmd("XCUP"))
        step("size_top", lambda: ftp.sendcmd("SIZE secret.txt"))
        step("xmkd", lambda: ftp.sendcmd("XMKD private/made"))
        step("xrmd", lambda: ftp.sendcmd("XRMD private/empty"))
        step("stat", lambda: ftp.sendcmd("STAT private"))
        step("mlst", lambda: ftp.sendcmd("MLST private/secret.txt"))
        step("quit", ftp.quit)
        # A rename begun in one session is not finished by the next session
        # that gets the same server connection.
        a = connect(proxy_port, "anonymous" + target, "x")
        step("rnfr", lambda: a.sendcmd("RNFR hello.txt"))
        step("a_quit", a.quit)
        b = connect(proxy_port, "anonymous" + target, "x")
        step("rnto", lambda: b.sendcmd("RNTO moved.txt"))
        step("b_quit", b.quit)
    elif scenario == "homenames":
        # A directory fetched with RETR before any listing, and names in the
        # home directory written with "~" on the commands relayed as written.
        ftp = connect(proxy_port, "anonymous" + target, "x")
        ftp.cwd("sub")
        step("retr_dir", lambda: ftp.retrbinary("RETR /sub", lambda data: None))
        for name in ("~/blockme", "~/sub/../blockme", "~/hello.txt"):
            step("size " + name, lambda: ftp.sendcmd("SIZE " + name))
        step("rnfr", lambda: ftp.sendcmd("RNFR ~/blockme"))
        step("quit", ftp.quit)
    elif scenario == "sitenames":
        # The names of SITE commands and of the commands on file facts,
        # and names in a user's home, against the refused "blockme".
        ftp = connect(proxy_port, "anonymous" + target, "x")
        for command in ("SITE CPFR blockme", "SITE CPTO stolen.txt", "SITE CPFR ~/blockme",
                        "SITE CPFR ~anonymous/blockme", "SITE CPFR ~ftp/blockme", "SITE CPFR sub/../blockme",
                        "SITE SYMLINK blockme link.txt", "SITE symlink /hello.txt /blockme",
                        "SITE CHMOD 600 blockme", "MFMT 20200101000000 blockme", "SIZE ~ftp/blockme",
                        "SIZE ~ftp/hello.txt", "SITE EXEC cat blockme", "SIZE\tblockme",
                        "SITE CHMOD 600\tblockme",
                        "SITE CPFR hello.txt", "SITE CPTO blockme", "SITE SYMLINK hello.txt link2.txt",
                        "SITE CHMOD 644 hello.txt", "SIZE ~anonymous/hello.txt", "SITE HELP"):
            step(command, lambda: ftp.sendcmd(command).split("\n")[0])
        got = io.BytesIO()
        step("retr link2", lambda: ftp.retrbinary("RETR link2.txt", got.write))
        step("link2", lambda: got.getvalue().decode("latin-1").strip())
        step("quit", ftp.quit)
    elif scenario == "ordinary":
        # What everyday clients send, and renames and home names around the
        # refused "blockme".
        ftp = connect(proxy_port, "anonymous" + target, "x")
        for command in ("FEAT", "OPTS UTF8 ON", "HELP", "NOOP", "ALLO 100", "TYPE A", "TYPE I", "SIZE hello.txt",
                        "MDTM hello.txt", "MDTM blockme", "MLST hello.txt", "STAT", "CWD sub", "PWD", "CDUP",
                        "RNFR hello.txt", "RNTO blockme", "RNTO hello2.txt", "RNFR blockme", "RNTO stolen.txt",
                        "site  cpfr blockme", "SiTe CpFr blockme", "SIZE ~FTP/blockme", "SIZE ~%66tp/blockme",
                        "SIZE ~anonymous/../blockme", "SIZE ~/sub/../blockme", "ABOR", "RNFR hello.txt",
                        "RNTO renamed.txt", "RNFR renamed.txt", "SYST", "RNTO again.txt"):
            step(command, lambda: ftp.sendcmd(command).split("\n")[0])
        step("stor", lambda: ftp.storbinary("STOR up.txt", io.BytesIO(b"uploaded\n")))
        got = io.BytesIO()
        step("retr", lambda: ftp.retrbinary("RETR up.txt", got.write))
        step("got", lambda: got.getvalue().decode("latin-1").strip())
        step("list", lambda: "|".join(sorted(ftp.nlst())))
        step("quit", ftp.quit)
    elif scenario == "wildcards":
        # Listings that a server expands, against the refused directory
        # "private": each step prints what the listing names.
        ftp = connect(proxy_port, "anonymous" + target, "x")
        for command in ("NLST priv*", "NLST /p?ivate", "NLST [p]rivate", "LIST -R", "NLST -R /",
                        "NLST -lR sub/..", "NLST pub*", "NLST -R pub", "NLST pub/*.txt", "NLST -l\tprivate",
                        "NLST -l\t-R", "NLST pr\\iv*", "NLST {x,private}", "NLST pub/{a,b}.txt",
                        "NLST pub private", "NLST -l pub\tprivate", "NLST pub pub/deep", "NLST pub/.*/private",
                        "NLST -R pub/.*"):
            step(command, lambda: "|".join(lines(ftp, command)))
        for command in ("STAT -R /", "STAT -lR", "STAT priv*", "STAT pub private"):
            step(command, lambda: ftp.sendcmd(command).split("\n")[0])
        step("quit", ftp.quit)
    elif scenario == "directories":
        # Every command that names the refused directory "private" (or the
        # working directory that is it), and its siblings.
        ftp = connect(proxy_port, "anonymous" + target, "x")
        for command in ("LIST private", "NLST private", "LIST /private", "NLST /private/", "NLST x/../private",
                        "NLST sub/../private", "LIST \tprivate", "NLST \x0bprivate", "LIST \f/private", "NLST pub",
                        "NLST privately"):
            step(command, lambda: "|".join(lines(ftp, command)))
        step("STAT private", lambda: ftp.sendcmd("STAT private").split("\n")[0])
        step("STAT pub", lambda: ftp.sendcmd("STAT pub"))
        step("CWD private", lambda: ftp.sendcmd("CWD private"))
        step("LIST in private", lambda: "|".join(lines(ftp, "LIST")))
        step("NLST in private", lambda: "|".join(lines(ftp, "NLST")))
        step("CWD /pub", lambda: ftp.sendcmd("CWD /pub"))
        step("NLST in pub", lambda: "|".join(lines(ftp, "NLST")))
        step("quit", ftp.quit)
    elif scenario == "refused":
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", proxy_port, timeout=20)
        step("plain_user", lambda: ftp.sendcmd("USER anonymous"))
        step("user", lambda: ftp.sendcmd("USER anonymous" + target))
        step("quit", ftp.quit)
    else:
        print("unknown scenario " + scenario)
        return 2
    return 0


def abort_download(ftp, name):
    """Reads a little of a download, closes the data connection, and returns
    the proxy's reply for the transfer."""
    conn = ftp.transfercmd("RETR " + name)
    conn.recv(1000)
    conn.close()
    return ftp.getresp()


def lines(ftp, command):
    out = []
    ftp.retrlines(command, out.append)
    return out


def main():
    if sys.argv[1] == "server":
        serve(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0,
              sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1")
        return 0
    return client(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])


if __name__ == "__main__":
    sys.exit(main())
