#pragma once
// Reading and unpacking archives that come from outside (update packages, imported skill archives)
// without letting them write anywhere but the folder they are unpacked into.
//
// Every member is checked before anything is written: an absolute name, a ".." step, a symbolic or
// hard link whose target is absolute or leads out of the folder (following the archive's own links),
// and device, pipe and other special members refuse the whole archive. Owners are never restored.
// Zip modes are kept to their permission bits (0777); tar modes also lose set-id, sticky and
// group/other write bits, and regular files get owner read and write.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tovalin::utils {

enum class ArchiveFormat {
    zip,     // read through the central directory, as the zip format's own readers do
    tar_gz,  // gzip-compressed tar
    tar,     // tar, plain or compressed with gzip, bzip2 or xz
};

// Bounds on what one archive may unpack to; 0 means no bound. Both are judged from the members'
// headers before anything is written, and the unpacked size again while data is written.
struct ExtractLimits {
    std::size_t max_entries = 0;
    std::uint64_t max_total_bytes = 0;
};

class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the whole archive: for zip every member's data against its CRC-32, for tar.gz every header
// through the whole compressed stream. Throws ArchiveError naming what is wrong.
void verify_archive(const std::filesystem::path& archive, ArchiveFormat format);

// Unpacks `archive` into `destination` (created when missing). Throws ArchiveError, with nothing
// written when a member is refused; a failure later on (a full disk, a corrupt member) may leave part
// of the archive unpacked.
void safe_extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                  ArchiveFormat format, ExtractLimits limits = {});

// The format of a file judged by its content, whatever its name: zip by its signature, tar when a
// tar reader (with the gzip, bzip2 and xz filters) reads a first member. nullopt for anything else.
std::optional<ArchiveFormat> detect_archive_format(const std::filesystem::path& archive);

}  // namespace tovalin::utils
