// test-labels: unit
// Every program links the libcrypto set-up; this test program is one of them.

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace {

int exit_handler_pipe = -1;

// Runs from OPENSSL_cleanup, if anything calls it.
void report_cleanup() {
    const char byte = 'c';
    [[maybe_unused]] const ssize_t n = ::write(exit_handler_pipe, &byte, 1);
}

// Whether libcrypto's clean-up ran when a child that first did `use` ended
// with exit().
bool cleanup_ran_at_exit(const std::function<void()>& use) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        exit_handler_pipe = fds[1];
        use();
        OPENSSL_atexit(report_cleanup);
        std::exit(0);
    }
    ::close(fds[1]);
    char byte = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &byte, 1)) < 0 && errno == EINTR) {}
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return n == 1;
}

// libcrypto's exit handler frees its global state while other threads (the
// DTLS workers of GStreamer) may still be ending with it; it must never be
// registered, whoever initialises libcrypto later and how.
TEST(OpenSslSetup, LibcryptoCleansUpNothingAtExit) {
    struct Case {
        const char* name;
        std::function<void()> use;
    } cases[] = {
        {"a digest",
         [] {
             unsigned char digest[EVP_MAX_MD_SIZE];
             unsigned int length = 0;
             EVP_Digest("abc", 3, digest, &length, EVP_sha256(), nullptr);
         }},
        {"ciphers and digests, as libssl asks",
         [] { OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr); }},
        {"with the configuration", [] { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }},
    };
    for (const Case& c : cases) EXPECT_FALSE(cleanup_ran_at_exit(c.use)) << c.name;
}

}  // namespace
