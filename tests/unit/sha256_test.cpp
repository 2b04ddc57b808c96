/*
 * Checks the SHA-256 functions against known digests, then uses them to check ksv_digest_of_range
 * on a real file. digest_of feeds a message through begin, add and end in pieces of a chosen size,
 * so the same message can be split at different places and must still give the same digest.
 */
#include "ksv_common/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ksv_common/fileio.h"
#include "scratch_dir.h"

namespace {

std::string hex(const sha256_digest &digest)
{
    std::string text;
    for (const auto byte : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        text += two;
    }
    return text;
}

sha256_digest digest_of(const std::string &bytes, std::size_t piece)
{
    sha256_state state = sha256_begin();
    // The last piece may be shorter: 64 bytes in pieces of 63 are added as 63 and 1. An empty
    // message makes no add call at all.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        sha256_add(state, bytes.data() + at, std::min(piece, bytes.size() - at));
    return sha256_end(state);
}

struct vector_case {
    std::string message;
    const char *digest;
};

// Published test vectors, and lengths around the padding's block boundary.
const vector_case vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
};

// Padding needs one marker byte and an eight-byte length: 55 + 9 fills a 64-byte block exactly,
// while 56 bytes spill into a second one.
TEST(Sha256, PublishedVectorsWholeAndInPieces)
{
    for (const auto &c : vectors) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{4096}}) {
            // The million-byte message would need a million add calls; the shorter ones already
            // cover single bytes.
            if (c.message.size() > 100000 && piece == 1)
                continue;
            EXPECT_EQ(hex(digest_of(c.message, piece)), c.digest)
                << c.message.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(DigestOfRange, TheBytesAtTheOffsetAndNothingElse)
{
    const scratch_dir dir;
    std::string bytes(300000, '\0');
    // Neighbouring bytes differ, so a range that starts one byte off gives another digest.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 31 + 7);
    const std::string path = dir.put("device", bytes);

    sha256_digest digest{};
    ASSERT_EQ(ksv_digest_of_range(path.c_str(), 1000, 200000, &digest), 0);
    EXPECT_EQ(digest, digest_of(bytes.substr(1000, 200000), 4096));
    // An empty range succeeds with the digest of the empty message, which must therefore stay the
    // first row of vectors.
    ASSERT_EQ(ksv_digest_of_range(path.c_str(), 0, 0, &digest), 0);
    EXPECT_EQ(hex(digest), vectors[0].digest);

    // A range past the end, or a missing file, has no digest.
    testing::internal::CaptureStdout();
    // 200000 + 100001 is one byte more than the 300000 in the file.
    EXPECT_EQ(ksv_digest_of_range(path.c_str(), 200000, 100001, &digest), -1);
    EXPECT_EQ(ksv_digest_of_range(dir.at("missing").c_str(), 0, 512, &digest), -1);
    // Ends the capture and drops the text; the failure messages are not compared.
    testing::internal::GetCapturedStdout();
}

}  // namespace
