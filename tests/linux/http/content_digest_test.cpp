// The hub's two checksums against the values Python's hashlib gives, at the lengths where
// the padding changes (55, 56, 63, 64, 119, 120 bytes), fed whole and in uneven pieces.
#include "linux/http/content_digest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/temp_dir.h"

using namespace murmurly;

namespace {

// The bytes run 7, 38, 69 and so on, and repeat only after 256, because 31 is odd. Neighbouring
// 64-byte blocks therefore differ, and a block skipped or hashed twice changes the digest.
std::string bytesOf(std::size_t n) {
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return data;
}

struct Case {
    std::size_t length;
    const char* sha256;
    const char* sha1;
    // Git hashes a header before the content, "blob 3" and a zero byte for the 3-byte row, so this
    // differs from sha1 even for empty data.
    const char* gitBlobSha1;
};

// Padding takes at least 9 bytes, a marker and an 8-byte length: 55 + 9 = 64 just fills a block,
// while 56 spills into a second. 119 and 120 do the same one block later.
const std::vector<Case> kCases = {
    {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
    {3, "647674a296197442f518bcca323ec605dd8d098b2d4f22ee1fdcdd2bb753a189", "d2df16b976a43628c63ea246436fccf6d7635d09",
     "179bf076df2347cc8778654673ca44b78883134e"},
    {55, "8aa994584139d128848eeebc4e815639ba5ab6e6e39574195a63ac4f14f7c43b", "749bbefb28edc4638b28b2b9a9e03ab9a4032b90",
     "5cd8fd2ba60192bd9232b53efdebaa4719f267ff"},
    {56, "ad574708f75c044c9b85de64cb568ee7711ff4f36448c6242f053ba8f6cc2b63", "a5b6e9c29d201c774753ff8e7fb64931656f5e63",
     "43b50fa1fc136e5596e094bec47ad9ddfd5afb2c"},
    {63, "280ed3e8ff1df845b2e7dfe6ac6cee817bef20e783cc65abc41b818b4d2fe076", "d1a454409359fc372b4d22b3cea6488d6ba1be00",
     "2bb8fb3cc74634cff82704a708e977301b0e0682"},
    {64, "c6ab9724ade5b6a7a1edfffb12f3aa9181351355af8fd08c919952ad211339dd", "39a0d8b645ad85f1f976731ed112ac9455e28b78",
     "250db23ec996fb5d21bf4d795a1b75b68b06f475"},
    {65, "788367c73c7ddf4c53f65e68cc0d943e6227ab55b0e78ba63ace822b1c6301c0", "d0c96e18890114a14716e9686528d2e3fdba8d9e",
     "d4e0b3cff5b54ac73bf45f49c662d134d8756dd9"},
    {119, "3d610547d68216dedf7435a4fb6260353911f6b3fd3f18805ddb8be285d726fe", "562ecf8a430f8e1056e3619bae33628e9a1d0a4e",
     "b1efacb5cc7ecafd1178d85e95a60d2849cdf17f"},
    {120, "1f80156a804cb7862ad113e8200e9d74499723e7c7854d5f48776d3148e09656", "353f6d2bf0e91aa91b74a2e0b3f297510f7d825f",
     "d53c7cd537e1985f2569cff7f8d4589cc846b2db"},
    {1000, "5097e7d587352f5097062ae679f37bda5802d9f875aba14c8cb4d1a188ada179", "414475341017ec91703435a6f290324818f983e9",
     "acbe448107654c3ca55ab94a44c3d531cf5b63bf"},
};

}  // namespace

TEST(ContentDigest, matchesTheReferenceAtEveryPaddingBoundaryWholeAndInPieces) {
    murmurly::testing::TempDir dir;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.length);
        const std::string data = bytesOf(c.length);
        // size + 1 feeds everything in one call and stays above zero for empty data. Pieces of 7
        // straddle the block edge: the tenth covers bytes 63 to 69. With length 0 the inner loop
        // never runs, so the digests are taken without any update.
        for (std::size_t piece : {data.size() + 1, std::size_t(1), std::size_t(7), std::size_t(64)}) {
            Sha256 sha256;
            Sha1 sha1;
            for (std::size_t at = 0; at < data.size(); at += piece) {
                const std::size_t n = std::min(piece, data.size() - at);
                sha256.update(data.data() + at, n);
                sha1.update(data.data() + at, n);
            }
            EXPECT_EQ(sha256.hexDigest(), c.sha256) << "pieces of " << piece;
            EXPECT_EQ(sha1.hexDigest(), c.sha1) << "pieces of " << piece;
        }
        const auto file = dir.path() / ("f" + std::to_string(c.length));
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the digests below read it.
        std::ofstream(file, std::ios::binary) << data;
        EXPECT_EQ(fileSha256(file), c.sha256);
        EXPECT_EQ(fileGitBlobSha1(file), c.gitBlobSha1);
    }
    // A file that cannot be opened must throw rather than yield the digest of empty data, which
    // looks like a valid result.
    EXPECT_THROW(fileSha256(dir.path() / "absent"), std::system_error);
}
