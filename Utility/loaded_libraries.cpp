/*
 * Fills two tables of function pointers from shared libraries opened at run time. Each accessor
 * builds its table on its first call, in a function-local static whose constructor opens the
 * library and looks the functions up by name. The first error is kept as text beside the table,
 * and each accessor call tests that text before it throws or returns the table.
 */
#include "Utility/loaded_libraries.h"

#include <dlfcn.h>

#include <string>

#ifndef VORLUNE_XML_SONAME
#error "VORLUNE_XML_SONAME names the XML library to load (set by the build)"
#endif
#ifndef VORLUNE_CRYPTO_SONAME
#error "VORLUNE_CRYPTO_SONAME names the crypto library to load (set by the build)"
#endif

namespace j8 {
namespace {

// A loaded library, kept for the life of the process (never closed: the functions taken
// from it may be called until exit).
class library {
public:
    explicit library(const char* name) : name_(name) {
        // RTLD_NOW resolves undefined functions here, so a missing dependency is a load error and
        // not a failure in some later call; RTLD_LOCAL keeps the symbols out of the lookup of
        // libraries loaded afterwards.
        handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* why = ::dlerror();
            error_ = std::string("cannot load ") + name + (why ? std::string(": ") + why : "");
        }
    }
    template <typename F>
    void take(F& function, const char* symbol) {
        function = nullptr;
        if (!handle_)
            return;
        ::dlerror();
        function = reinterpret_cast<F>(::dlsym(handle_, symbol));
        // Only the first missing function is reported, and after a failed load the load error
        // stands.
        if (!function && error_.empty())
            error_ = std::string(name_) + " has no function " + symbol;
    }
    const std::string& error() const { return error_; }

private:
    const char* name_;
    void* handle_ = nullptr;
    std::string error_;
};

// The field's name is also the symbol looked up, so a table field must be spelled exactly as the
// library exports it.
#define VORLUNE_TAKE(lib, table, fn) lib.take(table.fn, #fn)

struct loaded_xml {
    xml_functions table{};
    std::string error;
    loaded_xml() {
        library lib(VORLUNE_XML_SONAME);
        VORLUNE_TAKE(lib, table, xmlInitParser);
        VORLUNE_TAKE(lib, table, xmlReadMemory);
        VORLUNE_TAKE(lib, table, xmlFreeDoc);
        VORLUNE_TAKE(lib, table, xmlXPathNewContext);
        VORLUNE_TAKE(lib, table, xmlXPathFreeContext);
        VORLUNE_TAKE(lib, table, xmlXPathEvalExpression);
        VORLUNE_TAKE(lib, table, xmlXPathFreeObject);
        error = lib.error();
        // An error means that pointers may be null, this one included.
        if (error.empty())
            table.xmlInitParser();
    }
};

struct loaded_crypto {
    crypto_functions table{};
    std::string error;
    loaded_crypto() {
        library lib(VORLUNE_CRYPTO_SONAME);
        VORLUNE_TAKE(lib, table, BIO_new_mem_buf);
        VORLUNE_TAKE(lib, table, BIO_new);
        VORLUNE_TAKE(lib, table, BIO_f_base64);
        VORLUNE_TAKE(lib, table, BIO_free);
        VORLUNE_TAKE(lib, table, BIO_free_all);
        VORLUNE_TAKE(lib, table, BIO_set_flags);
        VORLUNE_TAKE(lib, table, BIO_push);
        VORLUNE_TAKE(lib, table, BIO_read);
        VORLUNE_TAKE(lib, table, EVP_MD_CTX_new);
        VORLUNE_TAKE(lib, table, EVP_MD_CTX_free);
        VORLUNE_TAKE(lib, table, EVP_sha256);
        VORLUNE_TAKE(lib, table, EVP_DigestInit_ex);
        VORLUNE_TAKE(lib, table, EVP_DigestUpdate);
        VORLUNE_TAKE(lib, table, EVP_DigestFinal_ex);
        error = lib.error();
    }
};

#undef VORLUNE_TAKE

}  // namespace

const xml_functions& xml() {
    // The constructor records a failure and does not throw it, so the static counts as built: the
    // load is not tried again and later calls throw the same text.
    static const loaded_xml loaded;
    if (!loaded.error.empty())
        throw library_load_error(loaded.error);
    return loaded.table;
}

const crypto_functions& crypto() {
    static const loaded_crypto loaded;
    if (!loaded.error.empty())
        throw library_load_error(loaded.error);
    return loaded.table;
}

}  // namespace j8
