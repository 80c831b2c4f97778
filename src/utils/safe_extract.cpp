/*
 * Detects, verifies and unpacks zip and tar archives through libarchive, refusing an archive
 * before anything is written when a header breaks a rule. safe_extract reads the archive twice:
 * check_members walks the headers, collects Member records and has Checker test paths and links
 * against the archive's own symbolic links, then a second reader copies the data to disk. The
 * passes are joined by position alone: member N of the second uses the name and mode computed from
 * member N of the first. Archive failures are thrown as ArchiveError, except in
 * detect_archive_format, which answers nullopt.
 */
#include "utils/safe_extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace tovalin::utils {
namespace {

namespace fs = std::filesystem;

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

std::string error_text(archive* a, std::string_view fallback) {
    const char* text = archive_error_string(a);
    return text && *text ? std::string(text) : std::string(fallback);
}

// Enables only what the format asks for: tar takes gzip, bzip2, xz or no compression, tar_gz only
// gzip. An uncompressed tar still opens as tar_gz, because libarchive passes plain data through,
// hence require_gzip.
Reader open_reader(const fs::path& path, ArchiveFormat format) {
    Reader reader(archive_read_new());
    if (!reader) throw ArchiveError("Cannot allocate an archive reader");
    if (format == ArchiveFormat::zip) {
        // The seekable reader trusts the central directory, not the local headers, which can disagree.
        archive_read_support_format_zip_seekable(reader.get());
    } else {
        archive_read_support_filter_gzip(reader.get());
        if (format == ArchiveFormat::tar) {
            archive_read_support_filter_bzip2(reader.get());
            archive_read_support_filter_xz(reader.get());
        }
        archive_read_support_format_tar(reader.get());
        archive_read_support_format_gnutar(reader.get());
    }
    if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        throw ArchiveError("Cannot open archive '" + path.string() + "': " + error_text(reader.get(), "unknown error"));
    }
    return reader;
}

// Next header, or false at the end. Warnings count as failures: a damaged archive is refused.
bool next_header(archive* a, archive_entry** entry) {
    // The entry belongs to the reader and is refilled by the next call, so check_members copies
    // the strings it keeps.
    const int rc = archive_read_next_header(a, entry);
    if (rc == ARCHIVE_EOF) return false;
    if (rc != ARCHIVE_OK) throw ArchiveError("Cannot read archive member: " + error_text(a, "damaged header"));
    return true;
}

// Discards the data; the point is that the reader must decode it and reports damage on the way.
void read_to_end(archive* a, std::string_view name) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) return;
        if (rc != ARCHIVE_OK) {
            throw ArchiveError("Cannot read member '" + std::string(name) + "': " + error_text(a, "damaged data"));
        }
    }
}

// A plain tar is not the package the caller asked for; the filter is known after the first header.
void require_gzip(archive* a) {
    for (int i = 0; i < archive_filter_count(a); ++i) {
        if (archive_filter_code(a, i) == ARCHIVE_FILTER_GZIP) return;
    }
    throw ArchiveError("Not a gzip-compressed tar archive");
}

// Keeps empty parts, which clean_name and stays_inside skip: "a//b/" gives "a", "", "b", "", and
// an empty path gives one empty part.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::string join_path(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// One header as the first pass saw it, with its strings copied out of the libarchive entry. The
// two link fields have different bases: a hard link names a path from the archive root, a symbolic
// link one from its own folder.
struct Member {
    std::string name;        // as stored
    std::string clean;       // relative, without "." steps or a trailing slash; empty for the root
    mode_t type = 0;
    mode_t perm = 0;
    std::string hardlink;    // cleaned, relative to the root
    std::string symlink;     // as stored
};

// Judges members against the archive's symbolic links, which links_ keeps by clean name with their
// targets as stored. The links must be added before check is called.
class Checker {
public:
    explicit Checker(ArchiveFormat format) : format_(format) {}

    // A member's name made relative and clean, or a refusal.
    std::string clean_name(const std::string& name) const {
        if (name.empty()) refuse(name, "has an empty name");
        if (name.front() == '/') refuse(name, "has an absolute path");
        // "./a//b/" becomes "a/b" and "." becomes "", the root. A ".." is refused outright, even
        // in "a/../b"; symbolic link targets do not come through here, and stays_inside resolves
        // theirs.
        std::vector<std::string> kept;
        for (auto& part : split_path(name)) {
            if (part.empty() || part == ".") continue;
            if (part == "..") refuse(name, "contains a '..' step");
            kept.push_back(std::move(part));
        }
        return join_path(kept);
    }

    void add_link(const std::string& clean, const std::string& target) { links_[clean] = target; }

    // Whether `start` (components relative to the root) followed by `rest` stays inside the root,
    // following the archive's own symbolic links on the way (and, with `follow_last`, at the end).
    bool stays_inside(std::vector<std::string> start, const std::vector<std::string>& rest, bool follow_last) const {
        std::deque<std::string> todo(rest.begin(), rest.end());
        std::vector<std::string> out;
        // The start is a folder inside the root already checked; walk it again to expand its links.
        for (auto it = start.rbegin(); it != start.rend(); ++it) todo.push_front(*it);
        int hops = 0;
        while (!todo.empty()) {
            std::string part = std::move(todo.front());
            todo.pop_front();
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (out.empty()) return false;
                out.pop_back();
                continue;
            }
            out.push_back(part);
            // The last step is the member itself, which extraction creates and does not follow, so
            // a link of that name is left unexpanded unless the caller asks.
            if (todo.empty() && !follow_last) break;
            auto link = links_.find(join_path(out));
            if (link == links_.end()) continue;
            if (++hops > 40) return false;
            if (!link->second.empty() && link->second.front() == '/') return false;
            // The target is relative to the folder holding the link, so the link's own name is
            // dropped before the target's steps are queued.
            out.pop_back();
            auto target = split_path(link->second);
            for (auto it = target.rbegin(); it != target.rend(); ++it) todo.push_front(*it);
        }
        return true;
    }

    void check(const Member& m) const {
        auto parts = m.clean.empty() ? std::vector<std::string>{} : split_path(m.clean);
        if (!stays_inside({}, parts, /*follow_last=*/false)) refuse(m.name, "would escape destination directory");
        // Symbolic link targets are walked from this folder: "a/b" linking to "../c" resolves to
        // "c" and passes, while "../../c" steps above the root and is refused.
        std::vector<std::string> folder(parts.begin(), parts.empty() ? parts.end() : parts.end() - 1);
        if (m.type == AE_IFLNK) {
            if (m.symlink.empty()) refuse(m.name, "is a link without a target");
            if (m.symlink.front() == '/') refuse(m.name, "is a link to an absolute path");
            if (!stays_inside(folder, split_path(m.symlink), /*follow_last=*/true)) {
                refuse(m.name, "is a link that would escape destination directory");
            }
        } else if (!m.hardlink.empty()) {
            if (!stays_inside({}, split_path(m.hardlink), /*follow_last=*/true)) {
                refuse(m.name, "is a link that would escape destination directory");
            }
        } else if (m.type != AE_IFREG && m.type != AE_IFDIR) {
            refuse(m.name, "is a special file");
        }
    }

    [[noreturn]] void refuse(const std::string& name, std::string_view why) const {
        throw ArchiveError(std::string(format_ == ArchiveFormat::zip ? "Zip" : "Tar") + " entry '" + name + "' " +
                           std::string(why));
    }

private:
    ArchiveFormat format_;
    std::map<std::string, std::string> links_;
};

// Drops the setuid, setgid and sticky bits for both formats. Zip keeps the other nine bits; tar
// also loses write access for group and others, and the owner gains read and write on files and
// full access to folders. In a tar, a file of 04777 becomes 0755, and so does a folder of 0555.
mode_t allowed_perm(ArchiveFormat format, mode_t type, mode_t perm) {
    perm &= 07777;
    if (format == ArchiveFormat::zip) return perm & 0777;
    perm &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH);
    if (type == AE_IFREG) perm |= S_IRUSR | S_IWUSR;
    if (type == AE_IFDIR) perm |= S_IRWXU;
    return perm;
}

// Reads every header and checks it; answers the members in order.
std::vector<Member> check_members(const fs::path& path, ArchiveFormat format, const ExtractLimits& limits) {
    Reader reader = open_reader(path, format);
    Checker checker(format);
    std::vector<Member> members;
    std::uint64_t total = 0;
    archive_entry* entry = nullptr;
    while (next_header(reader.get(), &entry)) {
        if (format == ArchiveFormat::tar_gz && members.empty()) require_gzip(reader.get());
        // Tested before the member is added, so a limit of 3 throws at the fourth header; a limit
        // of 0 means no limit.
        if (limits.max_entries && members.size() >= limits.max_entries) {
            throw ArchiveError("Archive has more than " + std::to_string(limits.max_entries) + " entries");
        }
        Member m;
        const char* name = archive_entry_pathname(entry);
        m.name = name ? name : "";
        // Sums the announced sizes to refuse a too large archive before writing. A header may
        // leave its size out or understate it, so safe_extract counts the real bytes again.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            total += static_cast<std::uint64_t>(archive_entry_size(entry));
            if (limits.max_total_bytes && total > limits.max_total_bytes) {
                throw ArchiveError("Archive entry '" + m.name + "' unpacks past the size limit of " +
                                   std::to_string(limits.max_total_bytes) + " bytes");
            }
        }
        m.clean = checker.clean_name(m.name);
        m.type = archive_entry_filetype(entry);
        m.perm = archive_entry_perm(entry);
        // Tested before the type, as a hard link can be stored with the type of a regular file.
        if (const char* hard = archive_entry_hardlink(entry)) {
            std::string target = hard;
            if (!target.empty() && target.front() == '/') checker.refuse(m.name, "is a link to an absolute path");
            m.hardlink = checker.clean_name(target);
            if (m.hardlink.empty()) checker.refuse(m.name, "is a link to the destination directory");
        } else if (m.type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            m.symlink = target ? target : "";
            checker.add_link(m.clean, m.symlink);
        }
        members.push_back(std::move(m));
    }
    // Runs after the last header so that links_ is complete: the member "d/f" may be stored before
    // the link "d" that it passes through.
    for (const auto& m : members) checker.check(m);
    return members;
}

}  // namespace

// Zip is recognised by its first bytes; anything else must yield a readable tar header, compressed
// or not. A gzip-compressed tar is therefore reported as tar, never as tar_gz, and a tar without
// members as nullopt.
std::optional<ArchiveFormat> detect_archive_format(const fs::path& path) {
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return std::nullopt;
        unsigned char magic[4] = {};
        const auto got = std::fread(magic, 1, sizeof magic, f);
        std::fclose(f);
        // A local file header, or the end record of an empty zip.
        if (got == 4 && magic[0] == 'P' && magic[1] == 'K' &&
            ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6))) {
            return ArchiveFormat::zip;
        }
    }
    try {
        Reader reader = open_reader(path, ArchiveFormat::tar);
        archive_entry* entry = nullptr;
        if (next_header(reader.get(), &entry)) return ArchiveFormat::tar;
    } catch (const ArchiveError&) {
    }
    return std::nullopt;
}

// Throws at the first damaged header or member and returns quietly otherwise. It tests no names,
// links or limits; those rules belong to check_members.
void verify_archive(const fs::path& path, ArchiveFormat format) {
    Reader reader = open_reader(path, format);
    archive_entry* entry = nullptr;
    bool first = true;
    while (next_header(reader.get(), &entry)) {
        if (format == ArchiveFormat::tar_gz && first) require_gzip(reader.get());
        first = false;
        const char* name = archive_entry_pathname(entry);
        // Tar members are skipped, which still decompresses through them.
        read_to_end(reader.get(), name ? name : "");
    }
    // An archive without members never reached the check inside the loop.
    if (format == ArchiveFormat::tar_gz && first) require_gzip(reader.get());
}

void safe_extract(const fs::path& path, const fs::path& destination, ArchiveFormat format, ExtractLimits limits) {
    // Done in full before the destination is created, so a refused archive leaves the disk
    // untouched.
    const auto members = check_members(path, format, limits);

    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) throw ArchiveError("Cannot create '" + destination.string() + "': " + ec.message());
    // Without links in the destination's own path, the symlink guard below judges only what the
    // archive itself creates.
    const fs::path root = fs::canonical(destination, ec);
    if (ec) throw ArchiveError("Cannot resolve '" + destination.string() + "': " + ec.message());

    Writer writer(archive_write_disk_new());
    // Permissions and times are restored, ownership is not. libarchive's own refusal of absolute
    // paths is left off because the names set below are absolute, built from root.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);

    Reader reader = open_reader(path, format);
    archive_entry* entry = nullptr;
    std::size_t index = 0;
    std::uint64_t written = 0;
    while (next_header(reader.get(), &entry)) {
        if (index >= members.size()) throw ArchiveError("Archive changed while it was extracted");
        // The index moves on even for a root entry skipped below, which keeps both passes aligned.
        const Member& m = members[index++];
        if (m.clean.empty()) continue;  // the root folder itself
        // The cleaned name replaces the stored one, so the path written is the one the first pass
        // checked.
        archive_entry_set_pathname(entry, (root / m.clean).c_str());
        // A relative hard link target would be resolved against the process's working folder, so
        // it gets root in front; a symbolic link keeps its stored target.
        if (!m.hardlink.empty()) archive_entry_set_hardlink(entry, (root / m.hardlink).c_str());
        archive_entry_set_perm(entry, allowed_perm(format, m.type, m.perm));
        archive_entry_set_uid(entry, ::getuid());
        archive_entry_set_gid(entry, ::getgid());
        archive_entry_set_uname(entry, nullptr);
        archive_entry_set_gname(entry, nullptr);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            throw ArchiveError("Cannot extract '" + m.name + "': " + error_text(writer.get(), "write failed"));
        }
        // A hard link shares the data of the file it names, and empty files have none to copy.
        if (archive_entry_size(entry) > 0 && m.hardlink.empty()) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int rc = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (rc == ARCHIVE_EOF) break;
                if (rc != ARCHIVE_OK) {
                    throw ArchiveError("Cannot read member '" + m.name + "': " + error_text(reader.get(), "damaged data"));
                }
                // A member may hold more data than its header announced.
                written += size;
                // The count runs over the whole archive and is tested before the block is written.
                // Members finished before a throw stay on disk.
                if (limits.max_total_bytes && written > limits.max_total_bytes) {
                    throw ArchiveError("Archive entry '" + m.name + "' unpacks past the size limit of " +
                                       std::to_string(limits.max_total_bytes) + " bytes");
                }
                // The offset is passed on so that sparse members keep their holes.
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    throw ArchiveError("Cannot write '" + m.name + "': " + error_text(writer.get(), "write failed"));
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            throw ArchiveError("Cannot finish '" + m.name + "': " + error_text(writer.get(), "write failed"));
        }
    }
    // Folder modes are set last, so a read-only folder could still be filled.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        throw ArchiveError("Cannot finish extraction: " + error_text(writer.get(), "write failed"));
    }
}

}  // namespace tovalin::utils
