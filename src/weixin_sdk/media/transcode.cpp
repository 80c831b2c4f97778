/*
 * Turns SILK voice data into 16-bit mono WAV by running an external decoder, or yields silence
 * when none is found. The constructor settles on a backend, and each conversion then goes through
 * transcode and decode to ffmpeg, to node with a script, or to the fallback. Both decoders
 * exchange data through files in a private temporary folder that lives as long as the call. The
 * file, stream and batch forms are built on the in-memory one, and the async forms run the same
 * blocking code on a shared thread pool. Async work keeps a bare pointer to the transcoder, which
 * must therefore outlive it.
 */
#include "weixin_sdk/media/transcode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/resources.h"
#include "weixin_sdk/log.h"
#include "weixin_sdk/media/child_process.h"

namespace tovalin::weixin {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> transcode_log() {
    return sdk_logger("media.transcode");
}

// Bounds the capability probe, which can run inside a constructor; conversions use
// decoder_timeout_ instead.
constexpr std::chrono::seconds kProbeTimeout{10};
// Checked against the size of node's output file before it is loaded. At 24000 Hz, with 2 bytes a
// sample, 536870912 bytes are about 3.1 hours of sound.
constexpr std::size_t kMaxDecodedBytes = 512u * 1024 * 1024;
// A crafted stream can make a decoder grow without end: its committed memory is capped, and node's
// JavaScript heap too (a limit node enforces itself, with a clean failure).
constexpr media::ChildLimits kDecoderLimits{.max_memory_bytes = 1024ull * 1024 * 1024};
// Kept below the 1 GiB process cap, so that the JavaScript heap reaches its own limit first.
constexpr const char* kNodeHeapLimit = "--max-old-space-size=512";

const char* const kNoDecoderHint =
    "No SILK decoder available: install an ffmpeg built with the silk demuxer, or node with the "
    "packaged silk-wasm module; returning silence";

// Where the async forms do their work, beside every event loop.
asio::thread_pool& worker_pool() {
    // Created at first use. hardware_concurrency may answer 0, so there are at least four threads;
    // each conversion holds one of them for as long as its child runs.
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    // Stream buffer iterators copy every byte, whitespace included, which formatted reading would
    // skip.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return data;
}

void write_new_private_file(const fs::path& path, std::string_view data) {
    // O_EXCL makes the call fail when the name exists, even as a symbolic link, so nothing already
    // there is overwritten or followed. Mode 0600 limits access to the owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    std::size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than offered, so the loop resumes at `done`; an interrupted
        // call is simply repeated.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may change errno.
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// A fresh folder only we can enter, removed with its contents when the scope ends: the decoder's
// input and output files live there, so no other user can guess or replace them.
class PrivateTempDir {
public:
    PrivateTempDir() {
        // mkdtemp replaces the six X characters in this very string, so the buffer must be
        // writable and holds the real name afterwards. If it fails, the constructor throws and
        // there is no folder to remove.
        std::string templ = (fs::temp_directory_path() / "weixin_silk_XXXXXX").string();
        if (!::mkdtemp(templ.data()))
            throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
        path_ = templ;
    }
    ~PrivateTempDir() {
        // The error_code overload keeps a failed removal from throwing out of a destructor, which
        // would end the program during unwinding.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

bool starts_with(std::string_view data, std::string_view prefix) {
    return data.size() >= prefix.size() && data.substr(0, prefix.size()) == prefix;
}

std::string tail_of(const std::string& text) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    // The end of the error output is kept, after trailing blanks are cut: from 2500 remaining
    // bytes the first 500 are dropped.
    constexpr std::size_t kKeep = 2000;
    return t.size() > kKeep ? t.substr(t.size() - kKeep) : t;
}

// True when `ffmpeg -demuxers` names a "silk" demuxer: lines look like " D  silk    raw SILK".
bool ffmpeg_reads_silk(const fs::path& ffmpeg) {
    try {
        // A failed, timed-out or unstartable probe counts as "no silk", so detection moves on to
        // the next backend instead of failing.
        const auto result = media::run_child(ffmpeg, {ffmpeg.string(), "-hide_banner", "-demuxers"}, kProbeTimeout);
        if (result.timed_out || result.exit_code != 0) return false;
        std::istringstream lines(result.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string flags, names;
            // Lines with fewer than two words, such as blank ones, are passed over, as are those
            // without a D in the first word. For " D  silk    raw SILK" this gives flags "D" and
            // names "silk".
            if (!(words >> flags >> names) || flags.find('D') == std::string::npos) continue;
            std::istringstream each(names);
            std::string name;
            // One demuxer may list several names separated by commas. Each is compared whole, so a
            // name that merely contains "silk" does not match.
            while (std::getline(each, name, ','))
                if (name == "silk") return true;
        }
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_DEBUG(transcode_log(), "Probing {} failed: {}", ffmpeg.string(), e.what());
    }
    return false;
}

struct SilkSdkDecoder {
    fs::path node;
    fs::path script;
};

// Answers a value only if node, the script and the module's entry file are all present; a file
// that cannot be examined counts as absent. Used for detection and again at each decode, so parts
// removed in between give a clear error.
std::optional<SilkSdkDecoder> find_silk_sdk() {
    auto node = media::find_on_path("node");
    if (!node) return std::nullopt;
    const fs::path resources = utils::resources_dir();
    const fs::path script = resources / "weixin" / "silk_decode.cjs";
    std::error_code ec;
    if (!fs::is_regular_file(script, ec) || !fs::is_regular_file(resources / "silk-wasm" / "lib" / "index.cjs", ec))
        return std::nullopt;
    return SilkSdkDecoder{*node, script};
}

// Tries ffmpeg first, then node, and never throws for want of a decoder. The ffmpeg probe starts a
// process and may block for up to kProbeTimeout.
TranscodeBackend detect_backend() {
    if (auto ffmpeg = media::find_on_path("ffmpeg"); ffmpeg && ffmpeg_reads_silk(*ffmpeg)) {
        SPDLOG_LOGGER_DEBUG(transcode_log(), "Using FFmpeg backend");
        return TranscodeBackend::FFMPEG;
    }
    if (find_silk_sdk()) {
        SPDLOG_LOGGER_DEBUG(transcode_log(), "Using silk-sdk backend");
        return TranscodeBackend::SILK_SDK;
    }
    SPDLOG_LOGGER_WARN(transcode_log(), "No SILK decoder available; voice messages become silence. Put an ffmpeg built "
                              "with the silk demuxer, or node with the packaged silk-wasm module, on the PATH");
    return TranscodeBackend::FALLBACK;
}

// WAV numbers are little-endian; shifting out the bytes gives that order on any host.
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// Lowest byte first: 48000 is 0xBB80 and is written as 80 BB 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Drops needless zeros: 1500 ms gives "1.5" and 60000 ms gives "60".
std::string seconds_text(std::chrono::milliseconds ms) {
    std::ostringstream s;
    s << static_cast<double>(ms.count()) / 1000.0;
    return s.str();
}

}  // namespace

std::string_view backend_value(TranscodeBackend backend) {
    switch (backend) {
        case TranscodeBackend::SILK_DECODER: return "silk_decoder";
        case TranscodeBackend::FFMPEG: return "ffmpeg";
        case TranscodeBackend::SILK_SDK: return "silk_sdk";
        case TranscodeBackend::FALLBACK: return "fallback";
    }
    // Reached only by a value outside the enumeration, for instance one made by a cast.
    return "fallback";
}

// Puts a 44-byte header before the samples, which must already be 16-bit little-endian; they are
// neither converted nor checked.
std::string wrap_pcm_as_wav(std::string_view pcm, int sample_rate, int channels) {
    // The RIFF size field holds 36 plus the data size in 32 bits, so larger data would wrap around
    // there.
    if (pcm.size() > std::numeric_limits<std::uint32_t>::max() - 36)
        throw std::length_error("PCM data too large for a WAV file");
    const auto size = static_cast<std::uint32_t>(pcm.size());
    std::string out;
    out.reserve(44 + pcm.size());
    out += "RIFF";
    // Counts everything after the first 8 bytes: 44 - 8 = 36 bytes of header plus the samples.
    put_u32(out, 36 + size);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, static_cast<std::uint16_t>(channels));
    put_u32(out, static_cast<std::uint32_t>(sample_rate));
    // Bytes per second, at two bytes a sample: 24000 Hz mono gives 48000. The next field is the
    // size of one sample across all channels, 2 for mono.
    put_u32(out, static_cast<std::uint32_t>(sample_rate * channels * 2));
    put_u16(out, static_cast<std::uint16_t>(channels * 2));
    put_u16(out, 16);
    out += "data";
    put_u32(out, size);
    out.append(pcm);
    return out;
}

// The rate is checked before detection, so a bad one fails without starting a process. A backend
// passed in is taken as it is; if its decoder is absent, the error comes at the first conversion.
SilkTranscoder::SilkTranscoder(int sample_rate, std::optional<TranscodeBackend> backend) : sample_rate_(sample_rate) {
    if (std::find(SUPPORTED_SAMPLE_RATES.begin(), SUPPORTED_SAMPLE_RATES.end(), sample_rate) ==
        SUPPORTED_SAMPLE_RATES.end())
        throw WeixinTranscodeError("Unsupported sample rate: " + std::to_string(sample_rate) +
                                   ". Supported rates: [8000, 12000, 16000, 24000]");
    backend_ = backend ? *backend : detect_backend();
    SPDLOG_LOGGER_DEBUG(transcode_log(), "Initialized SilkTranscoder with backend: {}", backend_value(backend_));
}

// A handler in warn_ replaces the log entry rather than adding to it.
void SilkTranscoder::warn(const std::string& message) const {
    if (warn_)
        warn_(message);
    else
        SPDLOG_LOGGER_WARN(transcode_log(), "{}", message);
}

// A missing file throws, while one that exists but cannot be read is logged and answers false.
bool SilkTranscoder::is_silk_file(const fs::path& file_path) {
    std::error_code ec;
    if (!fs::exists(file_path, ec)) throw FileNotFoundError("File not found: " + file_path.string());
    std::ifstream in(file_path, std::ios::binary);
    if (!in) {
        SPDLOG_LOGGER_WARN(transcode_log(), "Error reading file {}: {}", file_path.string(), std::strerror(errno));
        return false;
    }
    char head[16];
    // A file shorter than 16 bytes sets the fail bit but not the bad bit; gcount then says how
    // many bytes of `head` are filled, and only those are examined.
    in.read(head, sizeof head);
    if (in.bad()) {
        SPDLOG_LOGGER_WARN(transcode_log(), "Error reading file {}: read failed", file_path.string());
        return false;
    }
    return is_silk_data(std::string_view(head, static_cast<std::size_t>(in.gcount())));
}

// Accepts the signature at the very start or in its variant with a leading byte.
bool SilkTranscoder::is_silk_data(std::string_view data) {
    if (data.size() < SILK_MAGIC_V3.size()) return false;
    return starts_with(data, SILK_MAGIC_V3) || starts_with(data, SILK_MAGIC_V3_WITH_HEADER);
}

std::string SilkTranscoder::transcode(std::string_view silk_data) const {
    // Thrown outside the try block, so empty input reaches the caller as invalid_argument, unlike
    // decoding failures.
    if (silk_data.empty()) throw std::invalid_argument("Input data is empty");
    // Unrecognised data only draws a warning here, and the decoder gets its chance; transcode_file
    // is stricter and refuses it.
    if (!is_silk_data(silk_data)) warn("Input data does not appear to be SILK format");
    try {
        return decode(silk_data);
    } catch (const std::exception& e) {
        // Wraps errors from every backend, WeixinTranscodeError included, so their texts gain this
        // prefix.
        throw WeixinTranscodeError(std::string("Transcoding failed: ") + e.what());
    }
}

std::string SilkTranscoder::decode(std::string_view silk_data) const {
    switch (backend_) {
        case TranscodeBackend::FFMPEG: return decode_with_ffmpeg(silk_data);
        case TranscodeBackend::SILK_SDK: return decode_with_silk_sdk(silk_data);
        case TranscodeBackend::SILK_DECODER:
            throw WeixinTranscodeError("No SILK decoding library is linked into this program");
        case TranscodeBackend::FALLBACK: break;
    }
    warn(kNoDecoderHint);
    // One second of silence whatever the length of the input: at 24000 Hz, 48000 zero bytes and
    // 48044 with the header.
    return wrap_pcm_as_wav(std::string(static_cast<std::size_t>(sample_rate_) * 2, '\0'), sample_rate_);
}

std::string SilkTranscoder::decode_with_ffmpeg(std::string_view silk_data) const {
    // Looked up anew for each conversion, as the PATH or the program may have changed since
    // detection.
    const auto ffmpeg = media::find_on_path("ffmpeg");
    if (!ffmpeg) throw WeixinTranscodeError("FFmpeg not found in PATH");
    // ffmpeg's silk demuxer reads the bare stream, without WeChat's leading 0x02.
    if (starts_with(silk_data, SILK_MAGIC_V3_WITH_HEADER)) silk_data.remove_prefix(1);
    // Must stay in scope until the output has been read, because its destructor deletes both
    // files.
    PrivateTempDir dir;
    const fs::path input = dir.path() / "voice.silk";
    const fs::path output = dir.path() / "voice.wav";
    write_new_private_file(input, silk_data);
    const std::string rate = std::to_string(sample_rate_);
    // The rate stands on both sides of -i: before it for the input, after it for the output. Mono
    // pcm_s16le matches the format of the other backends, and ffmpeg writes the WAV header itself.
    const auto result = media::run_child(*ffmpeg,
                                         {ffmpeg->string(), "-y", "-f", "silk", "-ar", rate, "-i", input.string(), "-ar",
                                          rate, "-ac", "1", "-acodec", "pcm_s16le", "-f", "wav", output.string()},
                                         decoder_timeout_, 1u << 20, kDecoderLimits);
    // Tested before the exit code, since a killed child also reports a nonzero code and would hide
    // the real cause.
    if (result.timed_out)
        throw WeixinTranscodeError("FFmpeg transcoding timed out after " + seconds_text(decoder_timeout_) + " s");
    if (result.exit_code != 0) throw WeixinTranscodeError("FFmpeg transcoding failed: " + tail_of(result.err));
    return read_whole_file(output);
}

std::string SilkTranscoder::decode_with_silk_sdk(std::string_view silk_data) const {
    const auto decoder = find_silk_sdk();
    if (!decoder) throw WeixinTranscodeError("SILK SDK decoder not found (node and the silk-wasm module)");
    PrivateTempDir dir;
    const fs::path input = dir.path() / "voice.silk";
    const fs::path output = dir.path() / "voice.pcm";
    // The SDK's decoder wants the stream as WeChat stores it, with the leading 0x02.
    std::string stream;
    // Added only when the data begins directly with the signature; a stream that has the byte
    // already, or unrecognised data, passes unchanged.
    if (starts_with(silk_data, SILK_MAGIC_V3)) stream.push_back('\x02');
    stream.append(silk_data);
    write_new_private_file(input, stream);
    const auto result = media::run_child(
        decoder->node,
        {decoder->node.string(), kNodeHeapLimit, decoder->script.string(), input.string(), output.string(),
         std::to_string(sample_rate_)},
        decoder_timeout_, 1u << 20, kDecoderLimits);
    if (result.timed_out)
        throw WeixinTranscodeError("SILK decoding timed out after " + seconds_text(decoder_timeout_) + " s");
    if (result.exit_code != 0) throw WeixinTranscodeError("SILK decoding failed: " + tail_of(result.err));
    std::error_code ec;
    // On an error file_size answers the largest possible value, so an output file that is missing
    // ends here as well.
    if (fs::file_size(output, ec) > kMaxDecodedBytes) throw WeixinTranscodeError("decoded audio is too large");
    // The script's output is handled as bare samples, so the header is added here, with the same
    // rate the script was given.
    return wrap_pcm_as_wav(read_whole_file(output), sample_rate_);
}

void SilkTranscoder::transcode_file(const fs::path& input_path, const fs::path& output_path) const {
    std::error_code ec;
    if (!fs::exists(input_path, ec)) throw FileNotFoundError("Input file not found: " + input_path.string());
    // These two checks stand before the try block, so callers can tell a missing or unsuitable
    // input (FileNotFoundError, invalid_argument) from a failed conversion.
    if (!is_silk_file(input_path))
        throw std::invalid_argument("File does not appear to be SILK format: " + input_path.string());
    try {
        // The whole result exists before the output is opened, so a failed conversion leaves an
        // older output file untouched.
        const std::string wav = transcode(read_whole_file(input_path));
        // A bare file name has an empty parent, which create_directories must not be given.
        if (output_path.has_parent_path()) fs::create_directories(output_path.parent_path());
        std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot open " + output_path.string() + " for writing");
        out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
        // Closing flushes the buffer, so a full disk may show only now; the stream is therefore
        // tested after it.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + output_path.string());
        SPDLOG_LOGGER_DEBUG(transcode_log(), "Transcoded {} -> {}", input_path.string(), output_path.string());
    } catch (const WeixinTranscodeError&) {
        // Already has the right type and text; the handler below would wrap it a second time.
        throw;
    } catch (const std::exception& e) {
        throw WeixinTranscodeError("Failed to transcode " + input_path.string() + ": " + e.what());
    }
}

// Coroutines without lambda captures: g++ 12 destroys a coroutine lambda's non-trivial captures twice.
namespace {

// Takes the data by value so that it lives in the coroutine's frame: a view could dangle by the
// time a pool thread runs this.
asio::awaitable<std::string> transcode_on_worker(const SilkTranscoder* transcoder, std::string data) {
    co_return transcoder->transcode(data);
}

asio::awaitable<void> transcode_file_on_worker(const SilkTranscoder* transcoder, fs::path input, fs::path output) {
    transcoder->transcode_file(input, output);
    co_return;
}

}  // namespace

// Suspends the caller while a pool thread does the blocking work; the result or exception then
// comes back through the co_await. The transcoder must stay alive until then.
asio::awaitable<std::string> SilkTranscoder::async_transcode(std::string silk_data) const {
    co_return co_await asio::co_spawn(worker_pool(), transcode_on_worker(this, std::move(silk_data)),
                                      asio::use_awaitable);
}

asio::awaitable<void> SilkTranscoder::async_transcode_file(fs::path input_path, fs::path output_path) const {
    co_await asio::co_spawn(worker_pool(),
                            transcode_file_on_worker(this, std::move(input_path), std::move(output_path)),
                            asio::use_awaitable);
}

// Converts one file after another and answers one entry per pair in input order; a failed file is
// recorded and the rest still run.
std::vector<TranscodeBatchEntry> SilkTranscoder::transcode_batch(const std::vector<TranscodePair>& files,
                                                                 const TranscodeProgress& progress_callback) const {
    std::vector<TranscodeBatchEntry> results;
    results.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [input, output] = files[i];
        // Called before the conversion, so the count names the file about to start. It stands
        // outside the try block: an exception from the callback ends the whole batch.
        if (progress_callback) progress_callback(i + 1, files.size(), input.string());
        try {
            transcode_file(input, output);
            results.push_back({input, true, std::nullopt});
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(transcode_log(), "Failed to transcode {}: {}", input.string(), e.what());
            results.push_back({input, false, std::string(e.what())});
        }
    }
    return results;
}

namespace {

// State shared by the workers of one async batch. It has no lock, so its executor must run their
// steps one at a time; only the conversions themselves leave it.
struct Batch {
    std::vector<TranscodePair> files;
    std::vector<TranscodeBatchEntry> results;
    std::size_t next = 0;
    std::size_t completed = 0;
    std::size_t workers_left = 0;
    TranscodeProgress progress;
    // Serves as a signal, not a clock: cancelling it wakes the coroutine that waits for the
    // workers.
    std::unique_ptr<asio::steady_timer> all_done;
};

// Takes the next pair in turn until none is left; the count and the callback stay on the batch's
// executor.
asio::awaitable<void> batch_worker(const SilkTranscoder* transcoder, std::shared_ptr<Batch> batch) {
    while (batch->next < batch->files.size()) {
        // No suspension lies between the test and this increment, so two workers on the batch's
        // executor cannot take the same pair.
        const std::size_t i = batch->next++;
        const fs::path input = batch->files[i].first;
        TranscodeBatchEntry entry{input, true, std::nullopt};
        try {
            co_await transcoder->async_transcode_file(input, batch->files[i].second);
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(transcode_log(), "Failed to transcode {}: {}", input.string(), e.what());
            entry.success = false;
            entry.error = e.what();
        }
        // Stored by input position, since files may finish in another order: if the second of
        // three ends first, its entry still goes to index 1.
        batch->results[i] = std::move(entry);
        ++batch->completed;
        if (batch->progress) {
            // An exception leaving the worker here would skip the countdown below, and the batch
            // would wait for ever. Unlike transcode_batch, this form reports after each file, with
            // the number completed.
            try {
                batch->progress(batch->completed, batch->files.size(), input.string());
            } catch (const std::exception& e) {
                SPDLOG_LOGGER_ERROR(transcode_log(), "Progress callback failed: {}", e.what());
            }
        }
    }
    // The last worker to finish wakes the waiting coroutine.
    if (--batch->workers_left == 0) batch->all_done->cancel();
}

}  // namespace

asio::awaitable<std::vector<TranscodeBatchEntry>> SilkTranscoder::async_transcode_batch(
    std::vector<TranscodePair> files, TranscodeProgress progress_callback, std::size_t max_concurrency) const {
    auto executor = co_await asio::this_coro::executor;
    // Shared with the detached workers, so the state lives until the last of them is done.
    auto batch = std::make_shared<Batch>();
    batch->files = std::move(files);
    batch->results.resize(batch->files.size());
    batch->progress = std::move(progress_callback);
    // With the latest possible expiry, the wait ends in practice only through cancel.
    batch->all_done = std::make_unique<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    // Without files there would be no worker to cancel the timer.
    if (batch->files.empty()) co_return batch->results;

    // At most `max_concurrency` workers, so at most that many conversions are in work at once.
    const std::size_t workers = std::min(std::max<std::size_t>(max_concurrency, 1), batch->files.size());
    // Set in full before the first spawn, so an early finisher cannot bring the count to 0 while
    // others are still to start.
    batch->workers_left = workers;
    for (std::size_t w = 0; w < workers; ++w) asio::co_spawn(executor, batch_worker(this, batch), asio::detached);
    boost::system::error_code ec;
    // The count decides, not the wake-up: if the workers are already done, no wait begins. The
    // cancellation error goes into `ec` instead of being thrown.
    while (batch->workers_left > 0)
        co_await batch->all_done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::move(batch->results);
}

// Reads the input to its end and converts it in one go, so memory grows with the input and the
// chunk size has no effect. Nothing is written if decoding throws; a failed write shows only in
// the output stream's state.
void SilkTranscoder::transcode_streaming(std::istream& input_stream, std::ostream& output_stream,
                                         std::size_t /*chunk_size*/) const {
    std::string data((std::istreambuf_iterator<char>(input_stream)), std::istreambuf_iterator<char>());
    const std::string wav = transcode(data);
    output_stream.write(wav.data(), static_cast<std::streamsize>(wav.size()));
}

fs::path quick_transcode(const fs::path& input_path, std::optional<fs::path> output_path, int sample_rate) {
    // replace_extension changes the path it is called on, hence the copy: "voice.silk" becomes
    // "voice.wav" in the same folder.
    fs::path output = output_path ? *output_path : fs::path(input_path).replace_extension(".wav");
    // Detects the backend on every call, which may start a probe process; for many files, one
    // SilkTranscoder kept by the caller avoids that.
    SilkTranscoder transcoder(sample_rate);
    transcoder.transcode_file(input_path, output);
    return output;
}

}  // namespace tovalin::weixin
