#include "core/skill/created_skill_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "core/skill/skill_builder.h"
#include "core/skill/skill_frontmatter.h"
#include "core/skill/skill_install_lock.h"
#include "core/skill/skill_loader.h"
#include "core/skill/skill_market.h"
#include "core/utils/name_case.h"
#include "middleware/utils/run_folder.h"
#include "utils/file_io.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace tovalin::skill {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> import_log() { return get_logger("core.skill.created_skill_import"); }

// What one created skill may hold: a skill is instructions and a few scripts.
constexpr std::size_t kMaxEntries = 1000;
constexpr std::uint64_t kMaxBytes = 20u << 20;
constexpr int kMaxDepth = 16;

using utils::FileDescriptor;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string errno_text() { return std::strerror(errno); }

// The names in a folder held open (".", ".." left out), read from a descriptor of its own.
std::vector<std::string> entries_of(int dir) {
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) fail("cannot list a folder: " + errno_text());
    const auto entries = utils::read_folder_entries(copy);
    if (!entries) fail("cannot list a folder: " + errno_text());
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (const auto& entry : *entries) names.push_back(entry.name);
    return names;
}

struct Budget {
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
};

// Copies the folder `src` (a descriptor) into the new folder `dest` of the program's own. The run
// folder is written by tool calls: every entry is opened beneath its folder without following a link
// and without waiting on a FIFO, only folders and regular files are taken, and the whole is capped.
void copy_tree(int src, const fs::path& dest, const std::string& shown, Budget& budget, int depth) {
    if (depth > kMaxDepth) fail("'" + shown + "' is nested too deeply");
    fs::create_directory(dest);
    for (const auto& name : entries_of(src)) {
        const std::string rel = shown.empty() ? name : shown + "/" + name;
        if (++budget.entries > kMaxEntries) fail("the skill holds more than " + std::to_string(kMaxEntries) + " entries");
        struct stat st {};
        if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot read '" + rel + "': " + errno_text());
        if (S_ISLNK(st.st_mode)) fail("the link '" + rel + "' is not allowed in a skill folder");
        if (S_ISDIR(st.st_mode)) {
            FileDescriptor sub(::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) fail("cannot open '" + rel + "': " + errno_text());
            copy_tree(sub.get(), dest / name, rel, budget, depth + 1);
            continue;
        }
        if (!S_ISREG(st.st_mode)) fail("'" + rel + "' is not a regular file or folder");
        FileDescriptor in(::openat(src, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!in) fail("cannot open '" + rel + "': " + errno_text());
        if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) fail("'" + rel + "' is not a regular file or folder");
        std::string data;
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot read '" + rel + "': " + errno_text());
            if (n == 0) break;
            budget.bytes += static_cast<std::uint64_t>(n);
            if (budget.bytes > kMaxBytes) fail("the skill is larger than " + std::to_string(kMaxBytes >> 20) + " MiB");
            data.append(buffer, static_cast<std::size_t>(n));
        }
        std::string error;
        if (!utils::write_private_new(dest / name, data, &error, utils::Flush::none)) fail(error);
        // Scripts keep their execute bit; nothing else of the mode is taken.
        const auto mode = (st.st_mode & S_IXUSR) ? fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read
                                                 : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                       fs::perms::others_read;
        fs::permissions(dest / name, mode, fs::perm_options::replace);
    }
}

// Removes `name` beneath `dir` and everything in it, never following a link.
void remove_beneath(int dir, const std::string& name, int depth = 0) {
    FileDescriptor sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub && depth <= kMaxDepth) {
        for (const auto& entry : entries_of(sub.get())) remove_beneath(sub.get(), entry, depth + 1);
        sub.close();
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
        ::unlinkat(dir, name.c_str(), 0);
    }
}

// Why the SKILL.md of a created skill (the program's own copy in `skill_dir`, named as the run named
// it) is refused, or nothing: the whole file within its cap, a plain name, and every other field of
// the front matter within the description's cap.
std::optional<std::string> created_skill_md_error(const fs::path& skill_dir) {
    const fs::path md = skill_dir / "SKILL.md";
    std::error_code ec;
    const auto size = fs::file_size(md, ec);
    if (ec) return "cannot read SKILL.md: " + ec.message();
    if (size > kMaxCreatedSkillFileBytes)
        return "the skill's SKILL.md is " + std::to_string(size) + " bytes long; a created skill's SKILL.md, its body included, may have at most " +
               std::to_string(kMaxCreatedSkillFileBytes) + " bytes (" + std::to_string(kMaxCreatedSkillFileBytes >> 10) + " KiB)";
    std::string error;
    auto read = utils::read_untrusted_file(md, kMaxCreatedSkillFileBytes, &error);
    if (!read) return "cannot read SKILL.md: " + error;
    std::string text = std::move(*read);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    std::erase(text, '\r');
    const FrontMatter fm = split_front_matter(text);
    ordered_json meta = ordered_json::object();
    if (fm.yaml) meta = yaml_to_json(*fm.yaml);
    if (!meta.is_object()) meta = ordered_json::object();
    const auto text_of = [](const ordered_json& value) { return value.is_string() ? value.get<std::string>() : utils::json_dumps(value); };

    const auto named = meta.find("name");
    const bool has_name = named != meta.end() && !named->is_null() && !(named->is_string() && named->get<std::string>().empty());
    const std::string name = has_name ? text_of(*named) : skill_dir.filename().string();
    if (const auto [plain, why] = SkillBuilder::validate_name(name); !plain)
        return "the name '" + name + "' is not a plain skill name (" + why.value_or("") +
               "); a created skill's name has lower-case ASCII letters, digits and single hyphens only, at most 64 characters";

    const auto field_error = [&](const std::string& field, const ordered_json& value) -> std::optional<std::string> {
        const std::size_t length = utils::cp_length(text_of(value));
        if (length <= kMaxCreatedSkillFieldChars) return std::nullopt;
        return "the front-matter field '" + field + "' is " + std::to_string(length) +
               " characters long; each field of a created skill other than its name and description may have at most " +
               std::to_string(kMaxCreatedSkillFieldChars);
    };
    for (const auto& [key, value] : meta.items()) {
        if (key == "name" || key == "description") continue;
        if (key == "metadata" && value.is_object()) {
            for (const auto& [inner, inner_value] : value.items())
                if (auto e = field_error("metadata." + inner, inner_value)) return e;
            continue;
        }
        if (auto e = field_error(key, value)) return e;
    }
    return std::nullopt;
}

// How many skills of the skills folder skill-creator made (those carrying the program's mark).
std::size_t created_skill_count(const fs::path& skills_dir) {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(skills_dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat((it->path() / kCreatedSkillMark).c_str(), &st) == 0) ++count;
    }
    return count;
}

}  // namespace

bool is_skill_creator(const Skill& skill) { return to_snake_case(skill.name) == to_snake_case(kSkillCreatorSkill); }

asio::awaitable<CreatedSkillImport> import_created_skills(fs::path run_dir, SkillConfig config, std::shared_ptr<SkillStore> store) {
    CreatedSkillImport result;
    FileDescriptor run(::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run) co_return result;
    FileDescriptor staged(::openat(run.get(), std::string(kNewSkillsFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staged) {
        if (errno != ENOENT)
            result.errors.push_back(std::string(kNewSkillsFolder) + ": not a folder of the run (" + errno_text() + ")");
        co_return result;
    }
    std::vector<std::string> names;
    try {
        names = entries_of(staged.get());
    } catch (const std::exception& e) {
        result.errors.push_back(e.what());
        co_return result;
    }
    SkillMarket market(config, store);
    // One import of created skills at a time, so that two runs ending together count the same folder.
    // The lock is one of the program's own, which no skill's name reaches; what this import takes
    // again while holding it is an error, never a wait for itself.
    const char this_import = 0;
    std::optional<SkillInstallLock> counting;
    try {
        counting.emplace(co_await SkillInstallLock::acquire_own("created-skill import", &this_import));
    } catch (const std::exception& e) {
        result.errors.push_back(e.what());
        co_return result;
    }
    for (const auto& name : names) {
        if (name.starts_with(".")) continue;  // the script's own staging folder
        std::string error;
        std::optional<Skill> installed;
        try {
            // A folder of the program's own, which no call sees, removed with the object.
            const ProgramScratch temp;
            FileDescriptor folder(::openat(staged.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder) fail("not a folder (" + errno_text() + ")");
            Budget budget;
            // Under the run's own folder name, which a SKILL.md without a name of its own goes by.
            const fs::path copy = temp.path() / name;
            copy_tree(folder.get(), copy, "", budget, 0);
            const Skill read = SkillLoader::load_from_dir(copy, true, OverLimit::refuse);
            if (const auto builtin = builtin_skill_named(config.builtin_skills_dir, read.name.empty() ? name : read.name))
                fail("'" + *builtin + "' is the name of a built-in skill");
            if (const auto refused = created_skill_md_error(copy)) fail(*refused);
            if (created_skill_count(config.skills_dir) >= kMaxCreatedSkills)
                fail("the skills folder already holds " + std::to_string(kMaxCreatedSkills) +
                     " created skills; uninstall one before creating another");
            // The program's mark, whatever the run put there: it counts the skill as a created one.
            {
                std::string mark_error;
                const fs::path mark = copy / kCreatedSkillMark;
                std::error_code ec;
                fs::remove(mark, ec);
                if (!utils::write_private_new(mark, "", &mark_error, utils::Flush::none)) fail(mark_error);
            }
            installed = co_await market.install_from_local(copy, /*replace_existing=*/false, &this_import);
            if (!installed) error = market.last_error();
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (installed) {
            SPDLOG_LOGGER_INFO(import_log(), "Installed the created skill '{}' from {}", installed->name,
                               (run_dir / kNewSkillsFolder / name).string());
            remove_beneath(staged.get(), name);
            result.installed.push_back(installed->name);
        } else {
            // Taken out as well: its reason is told now, once, and a later run of skill-creator in the
            // same conversation does not take it up (and tell it) again.
            SPDLOG_LOGGER_WARN(import_log(), "The created skill '{}' was not installed: {}", name, error);
            remove_beneath(staged.get(), name);
            result.errors.push_back(name + ": " + error);
        }
    }
    co_return result;
}

}  // namespace tovalin::skill
