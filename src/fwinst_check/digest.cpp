#include "fwinst_check/digest.h"

#include <openssl/evp.h>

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
    const std::string name(algorithm);
    d.md.reset(EVP_MD_fetch(nullptr, name.c_str(), nullptr));
    if (d.md)
        d.ctx.reset(EVP_MD_CTX_new());
    return d;
}

bool digest_start(digest &d)
{
    return d.md && d.ctx && EVP_DigestInit_ex(d.ctx.get(), d.md.get(), nullptr) == 1;
}

bool digest_update(digest &d, const void *data, std::size_t size)
{
    return EVP_DigestUpdate(d.ctx.get(), data, size) == 1;
}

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
    return d.md ? 2 * static_cast<std::size_t>(EVP_MD_get_size(d.md.get())) : 0;
}

std::string digest_of(std::string_view algorithm, std::string_view data)
{
    digest d = digest_new(algorithm);
    if (!digest_start(d) || !digest_update(d, data.data(), data.size()))
        return {};
    return digest_hex(d);
}
