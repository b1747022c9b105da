/*
 * Checks the firmware images built into the program and the component table that places them in
 * flash. LocateImage finds an image by resource id and yields a pointer to its bytes and its size.
 * VersionTag reads that image's version text. FindComponent gives a row for each component index,
 * holding the address where the image's tag must land. ComponentRegionStart uses that row and the
 * image size to work out where the image begins.
 */
#include "update/firmware_image.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "resources/firmware_catalog.h"
#include "resources/resource_ids.h"
#include "update/component_table.h"

namespace vkt3 {
namespace {

// Each image's last 48 bytes are checked: the 16 bytes from end-48 to end-33 must all be 0xFF, and
// the final 16 must equal kImageSignature. The 16 bytes in between are not checked here.
TEST(FirmwareImages, EachImageHasItsSizeTrailerAndTag) {
    struct Case {
        int id;
        std::int32_t size;
        std::string_view tag;
    };
    const Case cases[] = {{142, 131072, "1.00"}, {143, 1048576, "1.21"}, {144, 1048576, "1.00"},
                          {145, 131072, "1.00"}, {147, 151552, "1.00"},  {148, 634880, "1.00"}};
    for (const Case& c : cases) {
        const auto image = LocateImage(c.id);
        ASSERT_TRUE(image.has_value()) << c.id;
        EXPECT_EQ(image->size, c.size) << c.id;
        EXPECT_EQ(VersionTag(*image), c.tag) << c.id;
        const std::uint8_t* end = image->bytes + image->size;
        for (int i = 48; i > 32; --i) EXPECT_EQ(end[-i], 0xFF) << c.id;
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(end - 16), 16), kImageSignature);
        // The bytes stay in place: a second lookup yields the same memory.
        EXPECT_EQ(LocateImage(c.id)->bytes, image->bytes);
    }
}

TEST(FirmwareImages, UnknownIdsAreNotFound) {
    // The ids include neighbours of the valid ones and 65536+143, which would match 143 if the id
    // were cut to 16 bits.
    for (int id : {146, 0, 141, 149, -1, 65535, 65536 + 143}) {
        EXPECT_FALSE(LocateImage(id).has_value()) << id;
    }
}

// Placeholder content must make a block written to the wrong place visible: no two 2048-byte
// blocks of the MAIN image's content are alike, and the content is not erased flash.
TEST(FirmwareImages, PlaceholderBlocksAreDistinct) {
    const auto image = LocateImage(kMainImageId);
    ASSERT_TRUE(image.has_value());
    std::set<std::vector<std::uint8_t>> blocks;
    int contentBlocks = 0;
    // The image is walked in 2048-byte blocks. Every listed size is a multiple of 2048, so no
    // block runs past the end.
    for (std::int32_t offset = 0; offset < image->size; offset += 2048) {
        std::vector<std::uint8_t> block(image->bytes + offset, image->bytes + offset + 2048);
        if (std::count(block.begin(), block.end(), 0xFF) == 2048) continue;
        ++contentBlocks;
        blocks.insert(block);
    }
    EXPECT_GE(contentBlocks, 256);
    // The set drops duplicates, so its size equals the count only if no two content blocks match.
    EXPECT_EQ(static_cast<int>(blocks.size()), contentBlocks);
}

TEST(ComponentTable, RowsLookupsAndRegions) {
    struct Row {
        std::int32_t tagAddress;
        int imageId;
        std::int32_t regionStart;  // where the image goes, so that its tag lands on tagAddress
    };
    // Rows are in index order 0 to 5. A region start is the tag address plus 0x20 minus the image
    // size. For example, 0x2DAFE0 + 0x20 - 634880 (0x9B000) = 0x240000, and 0x3FFFE0 + 0x20 -
    // 151552 = 0x3DB000.
    const Row rows[] = {{0x01FFE0, 142, 0x000000}, {0x13FFE0, 144, 0x040000},
                        {0x03FFE0, 145, 0x020000}, {0x23FFE0, 143, 0x140000},
                        {0x2DAFE0, 148, 0x240000}, {0x3FFFE0, 147, 0x3DB000}};
    for (int i = 0; i < kComponentCount; ++i) {
        SCOPED_TRACE(i);
        const ComponentRow* row = FindComponent(i);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->tagAddress, rows[i].tagAddress);
        EXPECT_EQ(row->imageId, rows[i].imageId);
        const auto image = LocateImage(row->imageId);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(ComponentRegionStart(*row, image->size), rows[i].regionStart);
    }
    EXPECT_EQ(FindComponent(2)->reportLabel, "");
    // Indexes outside 0 to 5 must give a null row rather than reading past the table.
    for (int bad : {-1, 6, 7, 100}) EXPECT_EQ(FindComponent(bad), nullptr) << bad;
}

}  // namespace
}  // namespace vkt3
