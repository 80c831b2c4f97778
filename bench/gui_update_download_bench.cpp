// A 256 MiB update package fetched over https from lighttpd on 127.0.0.1, the way the program fetches
// it: download_update with the program's own client and trust store, writing the package into the
// updates folder and verifying its SHA-256 and its signature against a pinned key. Beside it, in the
// same run and interleaved, the command-line curl fetching the same package from the same server into a
// file. Both start with no output file (it is removed, timing paused, before every run), so neither
// pays for truncating the previous run's 256 MiB. A third run resumes a package cut at half, which must
// fetch only the missing half ("fetched_bytes").
//
// The package is hashed (SHA-256 through OpenSSL's EVP interface) as its bytes arrive, and the signature
// is checked over that digest at the end, so the verification reads nothing again.
//
// Goal: download_update's median wall time, verification included, at most 1.1 times curl's.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_report.h"
#include "gui/modules/auto_update_manager.h"
#include "gui/modules/auto_update_manager_verify.h"
#include "middleware/config/config_manager.h"
#include "support/fake_update_service.h"
#include "utils/digest.h"
#include "utils/net/http_client.h"
#include "utils/resources.h"
#include "utils/text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tovalin::gui::AutoUpdateManager;
using tovalin::gui::UpdateInfo;

constexpr std::size_t kPackageSize = 256u << 20;
constexpr const char* kVersion = "9.0.0";

// An Ed25519 release key: the public half pinned in the system configuration, the private half signing
// the release statement as the release pipeline does.
struct ReleaseKey {
    std::string public_b64;
    std::string signature_b64;

    ReleaseKey(const std::string& sha256_hex) {
        EVP_PKEY* key = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> gen(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                         &EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(gen.get());
        EVP_PKEY_keygen(gen.get(), &key);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> held(key, &EVP_PKEY_free);
        unsigned char pub[32];
        std::size_t pub_len = sizeof pub;
        EVP_PKEY_get_raw_public_key(key, pub, &pub_len);
        public_b64 = tovalin::test::base64_encode(std::string_view(reinterpret_cast<const char*>(pub), pub_len));
        const auto statement = tovalin::gui::release_statement({kVersion, "linux"}, sha256_hex);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        unsigned char signature[64];
        std::size_t len = sizeof signature;
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx.get(), signature, &len, reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size());
        signature_b64 = tovalin::test::base64_encode(std::string_view(reinterpret_cast<const char*>(signature), len));
    }
};

struct Fixture {
    tovalin::bench::TempBenchFolder folder{"update-download"};
    fs::path www = folder.path() / "www";
    std::string checksum;
    std::unique_ptr<ReleaseKey> key;
    std::unique_ptr<tovalin::test::LighttpdServer> server;
    std::unique_ptr<tovalin::config::ConfigManager> config;

    Fixture() {
        fs::create_directories(www);
        std::string bytes(kPackageSize, '\0');
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const auto v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(www / "app.AppImage", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        checksum = tovalin::utils::sha256_hex(bytes);
        key = std::make_unique<ReleaseKey>(checksum);
        server = std::make_unique<tovalin::test::LighttpdServer>(www.string(), /*https=*/true);
        // The program's start-up points its client at the packaged trust store; here that is the
        // server's own certificate.
        tovalin::net::set_default_ca_bundle(server->ca_file().string());

        std::ifstream in(tovalin::utils::resources_dir() / "config" / "system_config.json");
        auto system = tovalin::utils::json_parse(std::string(std::istreambuf_iterator<char>(in), {}));
        (*system)["update"] = {{"public_key", key->public_b64}};
        const auto system_file = folder.path() / "system_config.json";
        std::ofstream(system_file) << tovalin::utils::json_file_text(*system);
        auto resources = tovalin::config::ConfigResources::packaged();
        resources.system_config = system_file;
        config = std::make_unique<tovalin::config::ConfigManager>(folder.path() / "user" / "config.json", resources);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

bool ready(benchmark::State& state, Fixture& f) {
    if (f.server->running()) return true;
    state.SkipWithError("lighttpd with its TLS module is not installed");
    return false;
}

// The curl program, as a user would run it; answers its exit status.
int run_curl(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void BM_Curl(benchmark::State& state) {
    auto& f = fixture();
    if (!ready(state, f)) return;
    const auto out = f.folder.path() / "curl.bin";
    const std::vector<std::string> args = {"curl", "-sS", "--fail", "--cacert", f.server->ca_file().string(),
                                           "-o", out.string(), f.server->url("/app.AppImage")};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        if (run_curl(args) != 0 || fs::file_size(out) != kPackageSize) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    fs::remove(out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

struct Run {
    asio::io_context io;
    std::unique_ptr<AutoUpdateManager> manager;
    UpdateInfo info;
};

// A manager with a fresh updates folder holding `prefix` bytes of the package.
std::unique_ptr<Run> prepare(Fixture& f, std::size_t prefix) {
    auto run = std::make_unique<Run>();
    AutoUpdateManager::Options options;
    options.home = f.folder.path() / "home";
    options.config = f.config.get();
    fs::remove_all(options.home);
    run->manager = std::make_unique<AutoUpdateManager>(run->io.get_executor(), options);
    run->info = UpdateInfo{kVersion, "0.2.0", f.server->url("/app.AppImage"), "", false, "",
                           static_cast<std::int64_t>(kPackageSize), f.checksum};
    run->info.signature = f.key->signature_b64;
    if (prefix > 0) {
        const auto file = run->manager->package_path(run->info);
        fs::copy_file(f.www / "app.AppImage", file);
        fs::resize_file(file, prefix);
    }
    return run;
}

bool execute(Run& run) {
    auto result = asio::co_spawn(run.io, run.manager->download_update(run.info), asio::use_future);
    run.io.run();
    return result.get() && fs::file_size(run.manager->package_path(run.info)) == kPackageSize;
}

void measure_downloads(benchmark::State& state, Fixture& f, std::size_t prefix) {
    for (auto _ : state) {
        state.PauseTiming();
        auto run = prepare(f, prefix);
        state.ResumeTiming();
        if (!execute(*run)) {
            state.SkipWithError("download failed");
            break;
        }
        state.PauseTiming();
        run.reset();
        state.ResumeTiming();
    }
}

void BM_DownloadUpdate(benchmark::State& state) {
    auto& f = fixture();
    if (!ready(state, f)) return;
    measure_downloads(state, f, 0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

void BM_DownloadUpdateResumedAtHalf(benchmark::State& state) {
    auto& f = fixture();
    if (!ready(state, f)) return;
    // A server of its own, so that its access log holds only these transfers.
    auto shared = std::move(f.server);
    f.server = std::make_unique<tovalin::test::LighttpdServer>(f.www.string(), /*https=*/true);
    tovalin::net::set_default_ca_bundle(f.server->ca_file().string());
    measure_downloads(state, f, kPackageSize / 2);
    std::istringstream log(f.server->access_log());
    f.server = std::move(shared);
    tovalin::net::set_default_ca_bundle(f.server->ca_file().string());
    // "<status> <bytes> <range>" per request.
    std::int64_t fetched = 0;
    std::size_t requests = 0;
    for (std::string status, bytes, range; log >> status >> bytes >> range; ++requests) fetched += std::stoll(bytes);
    state.counters["fetched_bytes"] = requests ? static_cast<double>(fetched) / static_cast<double>(requests) : 0;
    state.counters["package_bytes"] = static_cast<double>(kPackageSize);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize / 2));
}

// One transfer per run; the runs are repeated (five times unless told otherwise) and interleaved.
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DownloadUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DownloadUpdateResumedAtHalf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    constexpr double kAtMost = 1.1;
    return tovalin::bench::run_with_goals(
        argc, argv, {{"update download over https vs the curl program", "BM_DownloadUpdate", "BM_Curl", kAtMost, 0}});
}
