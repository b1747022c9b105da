// Build-time tool: writes the six firmware images as <id>.bin into an output folder.
//
//   make_firmware_images OUTPUT_DIR [FIRMWARE_DIR]
//
// Without FIRMWARE_DIR it generates deterministic placeholders: pseudo-random content that
// depends on the image id and the byte offset (so a block written to the wrong place, or a
// corrupted one, is visible), 0xFF fill, and a valid trailer. With FIRMWARE_DIR it copies the
// real files after checking each one's size and trailer against the catalogue.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "resources/firmware_catalog.h"

namespace {

using vkt3::FirmwareImageInfo;

std::uint64_t SplitMix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

std::vector<std::uint8_t> MakePlaceholder(const FirmwareImageInfo& info) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(info.size), 0xFF);
    // Three quarters "code", the rest erased fill up to the trailer, as a real image has.
    const std::size_t filled = image.size() / 4 * 3;
    for (std::size_t offset = 0; offset < filled; offset += 8) {
        const std::uint64_t word =
            SplitMix64(static_cast<std::uint64_t>(info.imageId) << 32 | offset);
        for (std::size_t i = 0; i < 8 && offset + i < filled; ++i) {
            image[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
        }
    }
    const std::size_t size = image.size();
    for (std::size_t i = 0; i < vkt3::kVersionTagLength; ++i) {
        image[size - vkt3::kVersionTagFromEnd + i] = static_cast<std::uint8_t>(info.versionTag[i]);
    }
    for (std::size_t i = 0; i < vkt3::kImageSignature.size(); ++i) {
        image[size - vkt3::kSignatureFromEnd + i] =
            static_cast<std::uint8_t>(vkt3::kImageSignature[i]);
    }
    return image;
}

// Returns an empty text when the file fits the catalogue, otherwise why it does not.
std::string CheckRealImage(const FirmwareImageInfo& info, const std::vector<std::uint8_t>& image) {
    if (image.size() != static_cast<std::size_t>(info.size)) {
        return "size is " + std::to_string(image.size()) + " bytes, expected " +
               std::to_string(info.size);
    }
    const std::size_t size = image.size();
    for (std::size_t i = size - vkt3::kTrailerSize; i < size - vkt3::kVersionTagFromEnd; ++i) {
        if (image[i] != 0xFF) return "trailer bytes before the version tag are not all 0xFF";
    }
    for (std::size_t i = size - vkt3::kVersionTagFromEnd + vkt3::kVersionTagLength;
         i < size - vkt3::kSignatureFromEnd; ++i) {
        if (image[i] != 0xFF) return "trailer bytes after the version tag are not all 0xFF";
    }
    const std::string tag(image.begin() + static_cast<std::ptrdiff_t>(size - vkt3::kVersionTagFromEnd),
                          image.begin() + static_cast<std::ptrdiff_t>(size - vkt3::kVersionTagFromEnd +
                                                                      vkt3::kVersionTagLength));
    if (tag != info.versionTag) {
        return "version tag is \"" + tag + "\", expected \"" + std::string(info.versionTag) + "\"";
    }
    const std::string signature(
        image.begin() + static_cast<std::ptrdiff_t>(size - vkt3::kSignatureFromEnd), image.end());
    if (signature != vkt3::kImageSignature) {
        return "trailer signature is not \"" + std::string(vkt3::kImageSignature) + "\"";
    }
    return {};
}

bool WriteIfChanged(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ifstream existing(path, std::ios::binary);
    if (existing) {
        std::vector<std::uint8_t> old((std::istreambuf_iterator<char>(existing)),
                                      std::istreambuf_iterator<char>());
        if (old == bytes) return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: make_firmware_images OUTPUT_DIR [FIRMWARE_DIR]\n";
        return 2;
    }
    const std::filesystem::path outputDir = argv[1];
    const bool useReal = argc == 3 && argv[2][0] != '\0';
    std::filesystem::create_directories(outputDir);
    int failures = 0;
    for (const FirmwareImageInfo& info : vkt3::kFirmwareCatalog) {
        const std::string fileName = std::to_string(info.imageId) + ".bin";
        std::vector<std::uint8_t> image;
        if (useReal) {
            const std::filesystem::path source = std::filesystem::path(argv[2]) / fileName;
            std::ifstream in(source, std::ios::binary);
            if (!in) {
                std::cerr << "firmware image " << source.string() << ": cannot be read\n";
                ++failures;
                continue;
            }
            image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            const std::string problem = CheckRealImage(info, image);
            if (!problem.empty()) {
                std::cerr << "firmware image " << source.string() << ": " << problem << "\n";
                ++failures;
                continue;
            }
        } else {
            image = MakePlaceholder(info);
        }
        if (!WriteIfChanged(outputDir / fileName, image)) {
            std::cerr << "cannot write " << (outputDir / fileName).string() << "\n";
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
