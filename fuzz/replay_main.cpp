// Replays a fuzz corpus: every regular file of the given folders (or the
// given files) is fed once through LLVMFuzzerTestOneInput. A crash or a
// sanitizer report fails the test; an empty or missing corpus is an error so
// that a misplaced folder cannot pass silently.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

int RunOne(const std::string& path) {
    std::vector<uint8_t> data;
    if (!ReadFile(path, data)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int inputs = 0, failures = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "missing corpus %s\n", argv[i]);
            return 1;
        }
        if (S_ISDIR(st.st_mode)) {
            DIR* d = opendir(argv[i]);
            if (!d)
                return 1;
            while (struct dirent* e = readdir(d)) {
                std::string p = std::string(argv[i]) + "/" + e->d_name;
                struct stat fst;
                if (stat(p.c_str(), &fst) == 0 && S_ISREG(fst.st_mode)) {
                    failures += RunOne(p);
                    ++inputs;
                }
            }
            closedir(d);
        } else {
            failures += RunOne(argv[i]);
            ++inputs;
        }
    }
    std::printf("replayed %d inputs\n", inputs);
    if (inputs == 0) {
        std::fprintf(stderr, "no corpus inputs\n");
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
