#include "weixin_sdk/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/file_io.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace tovalin::weixin {

void write_private_file(const fs::path& path, std::string_view data) {
    // The shared helper stages through "<name>.tmp"; a name of our own keeps two writers of one file
    // from sharing that stage.
    fs::path staged = path;
    staged += "." + utils::uuid4().substr(0, 8);
    std::string error;
    if (!utils::write_private_atomic(staged, data, &error)) {
        throw fs::filesystem_error(error, path, std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    if (::rename(staged.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(staged.c_str());
        throw fs::filesystem_error("cannot replace", path, std::error_code(err, std::generic_category()));
    }
    if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace tovalin::weixin
