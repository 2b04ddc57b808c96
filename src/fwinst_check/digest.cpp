/*
 * Computes digests by algorithm name through OpenSSL's EVP interface and gives them as lowercase
 * hex. A digest is created, started, fed any number of pieces and then finished, in that order;
 * the one-shot helper runs the same steps over a single buffer. An unknown or unsuitable name
 * shows up as an empty `md`, which makes the start fail.
 */
#include "fwinst_check/digest.h"

#include <openssl/evp.h>

#include <array>
#include <utility>

namespace {

// Python's hashlib names that OpenSSL knows by others (as its _hashlib maps them).
constexpr std::array<std::pair<std::string_view, const char *>, 12> PYTHON_NAMES = {{
    {"blake2b", "BLAKE2B512"},
    {"blake2s", "BLAKE2S256"},
    {"sha3_224", "SHA3-224"},
    {"sha3_256", "SHA3-256"},
    {"sha3_384", "SHA3-384"},
    {"sha3_512", "SHA3-512"},
    {"sha512_224", "SHA512-224"},
    {"sha512_256", "SHA512-256"},
    {"SHA512_224", "SHA512-224"},
    {"SHA512_256", "SHA512-256"},
    {"shake_128", nullptr},  // no fixed length: hexdigest() needs one, bmaptool fails
    {"shake_256", nullptr},
}};

}  // namespace

void digest_ctx_free::operator()(evp_md_ctx_st *ctx) const
{
    EVP_MD_CTX_free(ctx);
}

void digest_md_free::operator()(evp_md_st *md) const
{
    EVP_MD_free(md);
}

digest digest_new(std::string_view algorithm)
{
    digest d;
    std::string name(algorithm);
    for (const auto &[python, openssl] : PYTHON_NAMES) {
        if (algorithm == python) {
            if (!openssl)
                return d;
            name = openssl;
        }
    }
    // Names outside the table go to OpenSSL unchanged; null is returned for one it cannot provide.
    d.md.reset(EVP_MD_fetch(nullptr, name.c_str(), nullptr));
    // An output of no fixed length: hexdigest() needs one.
    if (d.md && (EVP_MD_get_flags(d.md.get()) & EVP_MD_FLAG_XOF) != 0)
        d.md.reset();
    if (d.md)
        d.ctx.reset(EVP_MD_CTX_new());
    return d;
}

// Must return true before digest_update or digest_hex is called, since neither checks the context.
bool digest_start(digest &d)
{
    return d.md && d.ctx && EVP_DigestInit_ex(d.ctx.get(), d.md.get(), nullptr) == 1;
}

bool digest_update(digest &d, const void *data, std::size_t size)
{
    return EVP_DigestUpdate(d.ctx.get(), data, size) == 1;
}

// Finishes the computation: the context takes no more data until digest_start runs again.
std::string digest_hex(digest &d)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(d.ctx.get(), value, &length) != 1)
        return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[value[i] >> 4]);
        hex.push_back(digits[value[i] & 15]);
    }
    return hex;
}

std::size_t digest_hex_length(std::string_view algorithm)
{
    const digest d = digest_new(algorithm);
    // Two hex characters a byte, so 64 for a 32-byte digest; 0 when digest_new refuses the name.
    return d.md ? 2 * static_cast<std::size_t>(EVP_MD_get_size(d.md.get())) : 0;
}

std::string digest_of(std::string_view algorithm, std::string_view data)
{
    digest d = digest_new(algorithm);
    // The short circuit keeps a digest without a context away from digest_update.
    if (!digest_start(d) || !digest_update(d, data.data(), data.size()))
        return {};
    return digest_hex(d);
}
