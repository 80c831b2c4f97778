#pragma once
// The run folder of a skill run, held open by the program for the whole run.
//
// Whatever a tool call can write (its run folder above all) is hostile to the program: a child may
// swap the folder for a link to the home between two calls. The program therefore creates the folder,
// keeps a descriptor of it, checks before each call that the path still leads to that same folder
// (device and inode, no link), and writes there only beneath the descriptor without following links.
// The process layer and the file tools find the held descriptor by the folder's path, so a child of a
// call is bound to the folder that was checked, not to whatever the path names at spawn time.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovalin::skill {

// The run folder is a link, or no longer the folder the run started with. The run must end.
class RunFolderChanged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RunFolder {
public:
    // Creates the folder (and its missing parents) and holds it open. Throws RunFolderChanged when the
    // folder, or a folder on its path inside the workspace, is a link, and std::system_error when it
    // cannot be made or opened.
    static std::shared_ptr<RunFolder> pin(const std::filesystem::path& path);
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The held descriptor (O_PATH, close-on-exec); valid as long as this object lives.
    int fd() const { return fd_; }

    // Throws RunFolderChanged when the path no longer leads to the held folder.
    void check() const;
    bool intact() const;

    // Writes `data` as the file `name` directly inside the folder: created anew with O_NOFOLLOW (a link
    // or anything else standing there is replaced, never written through). Throws std::system_error.
    void write_file(std::string_view name, std::string_view data, mode_t mode = 0600) const;

private:
    RunFolder(std::filesystem::path path, int fd, dev_t dev, ino_t ino);
    std::filesystem::path path_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// A new descriptor (close-on-exec, O_PATH) of the folder `path` when a live RunFolder holds it or a
// folder above it: the held descriptor itself, or the folder opened beneath it without following any
// link (-1 with errno when that fails). Nothing when no run holds `path` or a folder above it.
std::optional<int> open_in_held_run_folder(const std::filesystem::path& path);

// The held run folder that `path` is, or lies in: its path and a new descriptor of it (close-on-exec).
struct HeldFolder {
    std::filesystem::path path;
    int fd = -1;
};
std::optional<HeldFolder> held_run_folder_of(const std::filesystem::path& path);

// Whether `child` names `root` or a path below it, component by component, without touching the disk.
bool path_within(const std::filesystem::path& child, const std::filesystem::path& root);

// A private folder of the program's own for the files it hands a child to run (a Python run's runner):
// made fresh (0700) outside every folder a tool call can write, removed with the object.
class ProgramScratch {
public:
    ProgramScratch();
    ~ProgramScratch();
    ProgramScratch(const ProgramScratch&) = delete;
    ProgramScratch& operator=(const ProgramScratch&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // As RunFolder::write_file.
    void write_file(std::string_view name, std::string_view data, mode_t mode = 0600) const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace tovalin::skill
