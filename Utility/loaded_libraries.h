#pragma once
// The XML parser (DMG property lists) and the crypto library (base64 of DMG tables,
// SHA-256 of recovered files) are loaded when a command first needs them, not at process
// start: mapping and relocating the two (and the Unicode library the XML parser brings)
// costs several milliseconds, more than a quick scan of a small volume takes in all.
// The headers give the types; every call goes through the table below.

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace j8 {

// A library that could not be loaded, or lacks a function; the message names both.
class library_load_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct xml_functions {
    decltype(&::xmlInitParser) xmlInitParser;
    decltype(&::xmlReadMemory) xmlReadMemory;
    decltype(&::xmlFreeDoc) xmlFreeDoc;
    decltype(&::xmlXPathNewContext) xmlXPathNewContext;
    decltype(&::xmlXPathFreeContext) xmlXPathFreeContext;
    decltype(&::xmlXPathEvalExpression) xmlXPathEvalExpression;
    decltype(&::xmlXPathFreeObject) xmlXPathFreeObject;
};

struct crypto_functions {
    decltype(&::BIO_new_mem_buf) BIO_new_mem_buf;
    decltype(&::BIO_new) BIO_new;
    decltype(&::BIO_f_base64) BIO_f_base64;
    decltype(&::BIO_free) BIO_free;
    decltype(&::BIO_free_all) BIO_free_all;
    decltype(&::BIO_set_flags) BIO_set_flags;
    decltype(&::BIO_push) BIO_push;
    decltype(&::BIO_read) BIO_read;
    decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
    decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
    decltype(&::EVP_sha256) EVP_sha256;
    decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex;
    decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
    decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
};

// Loaded on the first call (once, whichever thread asks first; the parser initialised);
// throws library_load_error when the library or one of its functions is missing, on
// this and every later call.
const xml_functions& xml();
const crypto_functions& crypto();

}  // namespace j8
