#pragma once
// Turns WeChat voice messages (SILK) into WAV audio: 16-bit PCM, mono, at the transcoder's rate.
// Decoding is done by a program found at run time, chosen once per transcoder in this order:
//   FFMPEG    an `ffmpeg` on the search path whose demuxer list has "silk" (stock builds cannot read SILK);
//   SILK_SDK  the SILK SDK's decoder built for node (the packaged silk-wasm module, run by a `node` on
//             the search path);
//   FALLBACK  no decoder: one second of silence, with a warning.
// SILK_DECODER names a decoding library linked into the program; no such library exists in this
// build, so it is never detected and a transcoder made with it fails every conversion.
//
// A transcoder holds nothing that changes after construction: one may serve several threads. The
// asynchronous forms run the work on a shared worker pool and resume on the caller's executor; the
// transcoder must outlive them.

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "weixin_sdk/exceptions.h"

namespace tovalin::weixin {

enum class TranscodeBackend { SILK_DECODER, FFMPEG, SILK_SDK, FALLBACK };

// "silk_decoder", "ffmpeg", "silk_sdk", "fallback".
std::string_view backend_value(TranscodeBackend backend);

// A named input file that does not exist.
class FileNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One file of a batch: its input path, whether it converted and, when not, the error's message.
struct TranscodeBatchEntry {
    std::filesystem::path input_path;
    bool success = false;
    std::optional<std::string> error;
};

using TranscodePair = std::pair<std::filesystem::path, std::filesystem::path>;  // input, output
// (count, total, input path).
using TranscodeProgress = std::function<void(std::size_t, std::size_t, const std::string&)>;
// Receives the conversion's warnings (input that does not look like SILK, silent fallback output).
using TranscodeWarningHandler = std::function<void(const std::string&)>;

// The 44-byte RIFF/WAVE header for `pcm` (16-bit little-endian samples), followed by `pcm`.
std::string wrap_pcm_as_wav(std::string_view pcm, int sample_rate, int channels = 1);

class SilkTranscoder {
public:
    static constexpr std::string_view SILK_MAGIC_V3 = "#!SILK_V3";
    static constexpr std::string_view SILK_MAGIC_V3_WITH_HEADER{"\x02#!SILK_V3", 10};
    static constexpr std::array<int, 4> SUPPORTED_SAMPLE_RATES{8000, 12000, 16000, 24000};
    // How long one decoder run may take before it is killed.
    static constexpr std::chrono::seconds kDefaultDecoderTimeout{120};

    // Throws WeixinTranscodeError for a rate outside SUPPORTED_SAMPLE_RATES. Without a back end the
    // available decoders are probed (this may start `ffmpeg` once).
    explicit SilkTranscoder(int sample_rate = 24000, std::optional<TranscodeBackend> backend = std::nullopt);

    TranscodeBackend backend() const { return backend_; }
    int sample_rate() const { return sample_rate_; }

    // Warnings go to the log unless a handler is set.
    void set_warning_handler(TranscodeWarningHandler handler) { warn_ = std::move(handler); }
    void set_decoder_timeout(std::chrono::milliseconds timeout) { decoder_timeout_ = timeout; }

    // Throws FileNotFoundError "File not found: {path}" for a missing file; false when it cannot be read.
    static bool is_silk_file(const std::filesystem::path& file_path);
    static bool is_silk_data(std::string_view data);

    // WAV bytes. Throws std::invalid_argument "Input data is empty"; every decoding failure is a
    // WeixinTranscodeError "Transcoding failed: {reason}".
    std::string transcode(std::string_view silk_data) const;
    // Throws FileNotFoundError "Input file not found: {path}", std::invalid_argument "File does not
    // appear to be SILK format: {path}", or WeixinTranscodeError ("Failed to transcode {path}: {reason}"
    // for failures outside decoding).
    void transcode_file(const std::filesystem::path& input_path, const std::filesystem::path& output_path) const;

    boost::asio::awaitable<std::string> async_transcode(std::string silk_data) const;
    boost::asio::awaitable<void> async_transcode_file(std::filesystem::path input_path,
                                                      std::filesystem::path output_path) const;

    // One pair after another; a failure is logged and recorded, and the next pair still runs. The
    // callback runs before each pair with its position counted from 1.
    std::vector<TranscodeBatchEntry> transcode_batch(const std::vector<TranscodePair>& files,
                                                     const TranscodeProgress& progress_callback = {}) const;
    // At most `max_concurrency` pairs at once; the callback runs on the caller's executor as each pair
    // finishes, with the count of finished pairs. The result is in input order.
    boost::asio::awaitable<std::vector<TranscodeBatchEntry>> async_transcode_batch(
        std::vector<TranscodePair> files, TranscodeProgress progress_callback = {}, std::size_t max_concurrency = 4) const;

    // Reads the whole stream, transcodes it and writes the WAV bytes; `chunk_size` has no effect.
    void transcode_streaming(std::istream& input_stream, std::ostream& output_stream,
                             std::size_t chunk_size = 65536) const;

private:
    std::string decode(std::string_view silk_data) const;
    std::string decode_with_ffmpeg(std::string_view silk_data) const;
    std::string decode_with_silk_sdk(std::string_view silk_data) const;
    void warn(const std::string& message) const;

    int sample_rate_;
    TranscodeBackend backend_;
    TranscodeWarningHandler warn_;
    std::chrono::milliseconds decoder_timeout_ = kDefaultDecoderTimeout;
};

// Converts one file with a detected back end. The output defaults to the input with its last extension
// replaced by ".wav"; answers the output path.
std::filesystem::path quick_transcode(const std::filesystem::path& input_path,
                                      std::optional<std::filesystem::path> output_path = std::nullopt,
                                      int sample_rate = 24000);

}  // namespace tovalin::weixin
