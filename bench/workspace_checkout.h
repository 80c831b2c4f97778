#pragma once
// A checkout-like folder with workspace skills waiting to be synchronised, as a developer's start from
// a clone sees it (the start-up and skill synchronisation benchmarks).

#include <filesystem>
#include <fstream>
#include <string>

namespace tovalin::bench {

inline void write_bench_file(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A folder marked as a checkout (.git) with `skills` workspace skills under workspace/skills, each a
// SKILL.md and one script: the workspace source the program finds from its current folder.
inline void prepare_checkout(const std::filesystem::path& checkout, int skills) {
    write_bench_file(checkout / ".git" / "HEAD", "ref: refs/heads/main\n");
    for (int i = 0; i < skills; ++i) {
        const std::string name = "workspace-skill-" + std::to_string(i);
        const std::filesystem::path dir = checkout / "workspace" / "skills" / name;
        write_bench_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: Workspace skill number " +
                                               std::to_string(i) + "\n---\n# " + name + "\n\nDo the thing.\n");
        write_bench_file(dir / "scripts" / "main.py", "print(" + std::to_string(i) + ")\n");
    }
}

}  // namespace tovalin::bench
