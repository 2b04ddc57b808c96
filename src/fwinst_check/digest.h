// Digests of block map ranges and of the block map itself, through OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;
struct evp_md_st;

struct digest_ctx_free {
    void operator()(evp_md_ctx_st *ctx) const;
};
struct digest_md_free {
    void operator()(evp_md_st *md) const;
};

// One running digest of a named algorithm ("sha256", "sha1", ... as bmaptool names them).
struct digest {
    std::unique_ptr<evp_md_st, digest_md_free> md;
    std::unique_ptr<evp_md_ctx_st, digest_ctx_free> ctx;
};

// A digest of `algorithm`, or one whose md is null when libcrypto does not know it.
digest digest_new(std::string_view algorithm);
bool digest_start(digest &d);
bool digest_update(digest &d, const void *data, std::size_t size);
// The digest in lower-case hexadecimal, as bmaptool compares it; empty on a failure.
std::string digest_hex(digest &d);
// Length of the algorithm's hexadecimal digest; 0 when it is unknown.
std::size_t digest_hex_length(std::string_view algorithm);
// The whole digest of `data`, in hexadecimal; empty when the algorithm is unknown.
std::string digest_of(std::string_view algorithm, std::string_view data);
