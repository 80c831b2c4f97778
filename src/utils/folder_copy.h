#pragma once
// Copying and removing whole folders through descriptors: every name is looked up relative to an
// open folder, so no path is walked twice, and nothing written ever goes through a symbolic link.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tovalin::utils {

// Copies the folder `source` into a new folder `name` of the open folder `parent_fd` (which must not
// hold `name` yet: EEXIST). Regular files keep their content and permission bits (set-id and sticky
// bits are dropped); folders get their source's bits less the umask (the umask in force when the
// process first copied: it is read once, never set). Symbolic links in the source are
// followed to the file or folder they lead to; a link that leads nowhere or back into a folder being
// copied, a folder nested more than 255 levels below the top (ELOOP), and a FIFO, socket or device,
// fail the copy (none is ever opened or created). Nothing is
// created except through `parent_fd` and the folders made below it, each opened without following a
// link. The entry `last` of the top folder, when there is one, is copied after every other: its presence
// can mark a whole copy. Throws std::filesystem::filesystem_error naming the failing step and source
// path (EEXIST when `name` is taken), after removing what it made.
void copy_folder_into(const std::filesystem::path& source, int parent_fd, const std::string& name,
                      std::string_view last = {});

// The same into the path `destination`, whose parent folder is opened as it is named.
void copy_folder(const std::filesystem::path& source, const std::filesystem::path& destination);

// Removes the entry `name` of the open folder `parent_fd` whatever it is: a folder with everything in
// it, a file, a FIFO, or a symbolic link (the link itself, never what it leads to). A missing entry is
// no error. False with `ec` set when something could not be removed.
bool remove_folder_entry(int parent_fd, const std::string& name, std::error_code& ec);

}  // namespace tovalin::utils
