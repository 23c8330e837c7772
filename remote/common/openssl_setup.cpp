// Linked into every program, test and benchmark (cmake/Area.cmake): libcrypto
// is initialised before anything else in the process can use it, without its
// exit handler.
//
// libcrypto's exit handler (OPENSSL_cleanup, registered with atexit() at its
// first initialisation) frees its global state while threads that it does not
// know of may still use it: GStreamer's thread-pool workers that ran DTLS end
// with their thread-local destructors at the same moment and corrupt the heap.
// Without the handler the state lives until the process is gone. A later
// initialisation (OPENSSL_init_ssl from GStreamer's DTLS element, Qt's TLS
// backend) no longer registers one: the first initialisation decides.

#include <openssl/crypto.h>

namespace {

// Priority 101 runs before every C++ static initialiser of the program.
// It fails only when memory runs out; the next use of libcrypto then fails
// with its own error.
__attribute__((constructor(101))) void initialise_libcrypto_without_exit_handler() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
