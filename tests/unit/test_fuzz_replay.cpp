/*
 * Every input kept for the fuzz targets, the seed corpora and each crash
 * ever found, replayed through the same target code that the libFuzzer
 * build runs (tests/fuzz/fuzz_*.cpp), so that no crash comes back unseen.
 * A target aborts on what it finds, which fails the test binary.
 */

#include "unit_support.h"
#include "fuzz.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>


namespace {

std::map<std::string, ngx_ext_fuzz_run_pt> &
targets()
{
    static std::map<std::string, ngx_ext_fuzz_run_pt>  t;

    return t;
}


std::vector<std::string>
entries(const std::string &dir, bool dirs)
{
    std::vector<std::string>  out;
    struct dirent            *de;
    struct stat               st;
    DIR                      *d = opendir(dir.c_str());

    if (d == NULL) {
        return out;
    }

    while ((de = readdir(d)) != NULL) {
        std::string  path = dir + "/" + de->d_name;

        if (de->d_name[0] == '.' || stat(path.c_str(), &st) != 0) {
            continue;
        }

        if (dirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) {
            out.push_back(de->d_name);
        }
    }

    closedir(d);
    std::sort(out.begin(), out.end());

    return out;
}


/* the input being replayed, named on the way out of a crash */

char  current[1024];


void
on_crash(int signo)
{
    static const char  what[] = "\nfuzz replay crashed on ";

    (void) !write(STDERR_FILENO, what, sizeof(what) - 1);
    (void) !write(STDERR_FILENO, current, strlen(current));
    (void) !write(STDERR_FILENO, "\n", 1);

    signal(signo, SIG_DFL);
    raise(signo);
}

}  // namespace


int
ngx_ext_fuzz_register(const char *name, ngx_ext_fuzz_run_pt run)
{
    targets()[name] = run;

    return 0;
}


class FuzzReplay : public ::testing::Test {
protected:
    void SetUp() override { unit::reset_state(); }
    void TearDown() override { unit::reset_state(); }

    const std::string  top_ = NGX_EXT_FUZZ_DIR;
};


/* a directory for a target that is not built would be skipped silently */
TEST_F(FuzzReplay, EveryDirectoryNamesATarget)
{
    ASSERT_GE(targets().size(), 5u);

    for (const char *kind : { "corpus", "regressions" }) {
        for (const auto &d : entries(top_ + "/" + kind, true)) {
            EXPECT_TRUE(targets().count(d)) << kind << "/" << d;
        }
    }

    for (const auto &t : targets()) {
        EXPECT_FALSE(entries(top_ + "/corpus/" + t.first, false).empty())
            << "no seed corpus for " << t.first;
    }
}


TEST_F(FuzzReplay, CorporaAndRegressions)
{
    size_t  replayed = 0;

    signal(SIGSEGV, on_crash);
    signal(SIGBUS, on_crash);
    signal(SIGABRT, on_crash);

    for (const auto &t : targets()) {
        for (const char *kind : { "corpus", "regressions" }) {
            std::string  dir = top_ + "/" + kind + "/" + t.first;

            for (const auto &f : entries(dir, false)) {
                std::ifstream      in(dir + "/" + f, std::ios::binary);
                std::vector<char>  bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());

                SCOPED_TRACE(std::string(kind) + "/" + t.first + "/" + f);
                snprintf(current, sizeof(current), "%s/%s/%s", kind,
                         t.first.c_str(), f.c_str());

                /* an exact-size copy, as libFuzzer passes it */
                std::vector<uint8_t>  data(bytes.begin(), bytes.end());
                uint8_t              *p = data.empty() ? NULL : data.data();

                EXPECT_EQ(t.second(p, data.size()), 0);
                replayed++;
            }
        }
    }

    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
    signal(SIGABRT, SIG_DFL);

    EXPECT_GT(replayed, 0u);
}
