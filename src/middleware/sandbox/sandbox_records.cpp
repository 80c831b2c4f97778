/*
 * Turns the outcome of a sandbox run into JSON and works out which files the run left behind. A
 * snapshot of the working folder taken before the run is later compared with a fresh one, so the
 * first must exist before the code starts. Folder paths are derived purely from workspace, skill
 * name and session id, which lets cleanup find a sandbox again without stored state. File system
 * errors are mostly absorbed through error codes rather than thrown.
 */
#include "middleware/sandbox/sandbox_records.h"

#include <openssl/evp.h>

#include "utils/digest.h"
#include "utils/text.h"

#include <algorithm>
#include <array>

namespace tovalin::skill {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::pair<SandboxErrorType, std::string_view>, 11> kTypes{{
    {SandboxErrorType::INPUT_REQUIRED, "input_required"},
    {SandboxErrorType::INPUT_INVALID, "input_invalid"},
    {SandboxErrorType::RESOURCE_MISSING, "resource_missing"},
    {SandboxErrorType::PERMISSION_DENIED, "permission_denied"},
    {SandboxErrorType::TIMEOUT, "timeout"},
    {SandboxErrorType::DEPENDENCY_ERROR, "dependency_error"},
    {SandboxErrorType::EXECUTION_ERROR, "execution_error"},
    {SandboxErrorType::POLICY_BLOCKED, "policy_blocked"},
    {SandboxErrorType::ENVIRONMENT_ERROR, "environment_error"},
    {SandboxErrorType::UNAVAILABLE, "unavailable"},
    {SandboxErrorType::INTERNAL_ERROR, "internal_error"},
}};

}  // namespace

std::string_view to_text(SandboxErrorType v) {
    for (const auto& [s, text] : kTypes)
        if (s == v) return text;
    // Reached only for a value that has no row in kTypes, so the caller still gets a usable label.
    return "internal_error";
}

// Absent optionals are written as null rather than left out, so a reader finds the same keys in
// the same order for success and failure.
nlohmann::ordered_json SandboxExecutionOutcome::to_json() const {
    nlohmann::ordered_json j;
    j["success"] = success;
    j["result"] = result ? nlohmann::ordered_json(*result) : nlohmann::ordered_json(nullptr);
    j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    j["error_type"] = error_type ? nlohmann::ordered_json(std::string(to_text(*error_type))) : nlohmann::ordered_json(nullptr);
    j["error_detail"] = error_detail ? *error_detail : nlohmann::ordered_json(nullptr);
    j["skill_name"] = skill_name;
    j["artifacts"] = artifacts;
    return j;
}

FileSnapshot ArtifactManager::snapshot_files(const fs::path& directory) {
    FileSnapshot snap;
    std::error_code ec;
    // A folder that does not exist yet gives an empty snapshot, against which every file found
    // later counts as new.
    if (!fs::is_directory(directory, ec)) return snap;
    // An error while advancing ends the walk, and the entries gathered so far are returned.
    for (fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        // The folder's own regular files only: a link (to ~/.bashrc, say) is never followed, here or
        // into a folder, so that a run cannot make a file outside it one of its artifacts.
        std::error_code fec;
        if (!fs::is_regular_file(it->symlink_status(fec)) || fec) continue;
        auto mtime = it->last_write_time(fec);
        auto size = it->file_size(fec);
        if (fec) continue;
        // Keys are relative to the folder, so snapshots still match when one was taken through a
        // relative path and the other through an absolute one.
        snap[fs::relative(it->path(), directory, fec).string()] = {mtime, size};
    }
    return snap;
}

std::vector<std::string> ArtifactManager::collect_local_artifacts(const fs::path& work_dir, const FileSnapshot& pre_snapshot,
                                                                  std::string_view, std::string_view) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(work_dir, ec)) return out;
    const fs::path root = fs::absolute(work_dir, ec);
    for (const auto& [rel, info] : snapshot_files(root)) {
        auto it = pre_snapshot.find(rel);
        // With a.txt unchanged since the first snapshot and b.txt absent from it, only b.txt is
        // reported. Deleted files are not, since the loop visits just what exists now.
        if (it == pre_snapshot.end() || it->second.first != info.first) out.push_back((root / rel).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

fs::path ArtifactManager::get_sandbox_dir(const fs::path& workspace, std::string_view skill_name, std::string_view session_id) {
    const std::string key = std::string(skill_name) + ":" + std::string(session_id);
    // The digest separates pairs that join to the same text: "a_b" with "c" and "a" with "b_c"
    // both read a_b_c, but their keys "a_b:c" and "a:b_c" differ.
    return workspace / ".sandbox" / (std::string(skill_name) + "_" + std::string(session_id) + "_" + utils::md5_hex(key).substr(0, 8));
}

fs::path ArtifactManager::get_output_dir(const fs::path& workspace, std::string_view skill_name, std::string_view session_id) {
    const std::string key = std::string(skill_name) + ":" + std::string(session_id);
    return workspace / ".output" / (std::string(skill_name) + "_" + std::string(session_id) + "_" + utils::md5_hex(key).substr(0, 8));
}

// Needs the same three values the folder was made with; the output folder is left alone, and a
// failed removal is not reported.
void ArtifactManager::cleanup_sandbox(const fs::path& workspace, std::string_view skill_name, std::string_view session_id) {
    std::error_code ec;
    fs::remove_all(get_sandbox_dir(workspace, skill_name, session_id), ec);
}

// A substring test on lower-cased text, so "ValueError: bad" matches through "error:", while "0
// errors" matches nothing.
bool has_error_marker(std::string_view text) {
    const std::string lower = utils::ascii_lower(text);
    for (std::string_view m : {"error:", "error ", "traceback (most recent call last)", "exception:", "failed:", "fatal:"})
        if (lower.find(m) != std::string::npos) return true;
    return false;
}

}  // namespace tovalin::skill
