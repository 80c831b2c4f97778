// The process-wide registry of channel adapter kinds and live adapters (part of the gateway module).

#include <dlfcn.h>

#include <algorithm>

#include "middleware/im/gateway/gateway.h"
#include "utils/logger.h"

namespace tovalin::im {

namespace {

// The logger is fetched on the first call and kept in a function-local static, so code that
// registers a channel during static initialization can already log.
auto registry_log() {
    static auto logger = get_logger("middleware.im.gateway.gateway");
    return logger;
}

}  // namespace

// Construction happens on first use and is thread-safe by the language rules. This also makes it
// usable from static initializers, whatever order the translation units are initialized in.
ChannelRegistry& ChannelRegistry::instance() {
    static ChannelRegistry registry;
    return registry;
}

// Keeps at most one entry per channel type. Replacing a kind swaps name and factory in place, so
// its position in list_supported stays the same, and adapters already made by the old factory live
// on untouched.
void ChannelRegistry::register_kind(ChannelType channel_type, std::string kind_name, AdapterFactory factory) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.channel == channel_type; });
    if (it != kinds_.end()) {
        SPDLOG_LOGGER_WARN(registry_log(), "Replacing existing adapter for channel: {}", to_string(channel_type));
        it->name = kind_name;
        it->factory = std::move(factory);
    } else {
        kinds_.push_back({channel_type, kind_name, std::move(factory)});
    }
    SPDLOG_LOGGER_INFO(registry_log(), "Channel adapter class registered: {} -> {}", to_string(channel_type), kind_name);
}

// Works in three steps: copy the factory under the lock, run it unlocked, then store the result
// under the lock. Callers must check for null, which stands for an unknown channel, a factory that
// threw, or a factory that returned nothing. The adapter comes back neither initialized nor
// started.
std::shared_ptr<ChannelAdapterProtocol> ChannelRegistry::create_adapter(ChannelType channel_type, const std::string& account_id,
                                                                        const ordered_json& named_values) {
    // A copy, so that a register_kind or clear running meanwhile cannot destroy the factory while
    // it is being called.
    AdapterFactory factory;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.channel == channel_type; });
        if (it != kinds_.end()) factory = it->factory;
    }
    if (!factory) {
        SPDLOG_LOGGER_WARN(registry_log(), "No adapter class for channel: {}", to_string(channel_type));
        return nullptr;
    }
    std::shared_ptr<ChannelAdapterProtocol> adapter;
    try {
        adapter = factory(named_values);  // outside the lock: a constructor may take its time
    } catch (const std::exception& e) {
        SPDLOG_LOGGER_ERROR(registry_log(), "Failed to create adapter {}/{}: {}", to_string(channel_type), account_id, e.what());
        return nullptr;
    }
    if (!adapter) return nullptr;
    {
        std::lock_guard lock(mutex_);
        // An account has one live adapter, and a second creation replaces the first. Erasing the
        // id before appending keeps the order list free of duplicates and moves the account to the
        // end: with a, b stored, creating a again gives b, a.
        adapters_[account_id] = adapter;
        std::erase(adapter_order_, account_id);
        adapter_order_.push_back(account_id);
    }
    SPDLOG_LOGGER_INFO(registry_log(), "Adapter instance created: {}/{}", to_string(channel_type), account_id);
    return adapter;
}

// The returned shared pointer keeps the adapter alive even if remove_adapter drops it right
// afterwards.
std::shared_ptr<ChannelAdapterProtocol> ChannelRegistry::get_adapter(const std::string& account_id) const {
    std::lock_guard lock(mutex_);
    auto it = adapters_.find(account_id);
    return it == adapters_.end() ? nullptr : it->second;
}

void ChannelRegistry::remove_adapter(const std::string& account_id) {
    std::shared_ptr<ChannelAdapterProtocol> removed;  // released outside the lock
    // Locals are destroyed in reverse order, so the lock, declared second, is released before the
    // adapter reference. An adapter destructor that calls back into the registry therefore does
    // not meet a held mutex.
    std::lock_guard lock(mutex_);
    auto it = adapters_.find(account_id);
    if (it == adapters_.end()) return;
    removed = std::move(it->second);
    adapters_.erase(it);
    std::erase(adapter_order_, account_id);
}

std::vector<std::shared_ptr<ChannelAdapterProtocol>> ChannelRegistry::list_adapters() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ChannelAdapterProtocol>> out;
    // Relies on adapter_order_ and adapters_ holding the same ids, since at() throws for a missing
    // one. Every change to one container must be matched in the other under the same lock.
    for (const auto& id : adapter_order_) out.push_back(adapters_.at(id));
    return out;
}

std::vector<ChannelType> ChannelRegistry::list_supported() const {
    std::lock_guard lock(mutex_);
    std::vector<ChannelType> out;
    for (const auto& k : kinds_) out.push_back(k.channel);
    return out;
}

std::string ChannelRegistry::kind_name(ChannelType channel_type) const {
    std::lock_guard lock(mutex_);
    for (const auto& k : kinds_)
        if (k.channel == channel_type) return k.name;
    return {};
}

// Expects one folder per channel, named with the channel's text value and holding adapter.so. A
// folder that does not fit or fails to load is skipped and does not stop the rest. The result
// counts the kinds registered by this call.
int ChannelRegistry::discover_plugins(const std::filesystem::path& plugin_dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(plugin_dir, ec)) return 0;
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(plugin_dir, ec))
        if (entry.is_directory(ec)) folders.push_back(entry.path());
    // Directory iteration has no defined order; sorting makes the registration order the same on
    // each run.
    std::sort(folders.begin(), folders.end());
    int count = 0;
    for (const auto& folder : folders) {
        const auto channel = parse_channel_type(folder.filename().string());
        if (!channel) continue;
        const auto module = folder / "adapter.so";
        if (!std::filesystem::is_regular_file(module, ec)) continue;
        // Loaded once and kept for the life of the process: adapters made from it run its code.
        void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = dlerror();
            SPDLOG_LOGGER_DEBUG(registry_log(), "Failed to discover plugin in {}: {}", folder.string(), error ? error : "dlopen failed");
            continue;
        }
        // The export must carry the plain, unmangled name Adapter. RTLD_LOCAL keeps each library's
        // symbols to itself, so several plugins can use that same name, and RTLD_NOW makes
        // unresolved functions fail at loading instead of at a later call.
        auto* make = reinterpret_cast<PluginAdapterFunction>(dlsym(handle, "Adapter"));
        if (!make) {
            SPDLOG_LOGGER_DEBUG(registry_log(), "Failed to discover plugin in {}: no Adapter export", folder.string());
            continue;
        }
        register_kind(*channel, "channel_" + folder.filename().string() + ".Adapter",
                      [make](const ordered_json& named_values) {
                          // Values cross the plugin boundary as JSON text, with null sent as an
                          // empty object. The text lives only until this lambda returns, so a
                          // plugin has to copy whatever it keeps.
                          const std::string text = named_values.is_null() ? "{}" : named_values.dump();
                          return std::shared_ptr<ChannelAdapterProtocol>(make(text.c_str()));
                      });
        ++count;
        SPDLOG_LOGGER_INFO(registry_log(), "Discovered plugin: {} from {}", to_string(*channel), folder.string());
    }
    {
        std::lock_guard lock(mutex_);
        plugin_dirs_.push_back(plugin_dir);
    }
    SPDLOG_LOGGER_INFO(registry_log(), "Discovered {} plugins from {}", count, plugin_dir.string());
    return count;
}

void ChannelRegistry::clear() {
    // Declared before the lock so that the swapped-out adapters are destroyed after the mutex is
    // released, as in remove_adapter. Plugin libraries stay loaded.
    std::map<std::string, std::shared_ptr<ChannelAdapterProtocol>> adapters;
    std::lock_guard lock(mutex_);
    kinds_.clear();
    adapters.swap(adapters_);
    adapter_order_.clear();
    plugin_dirs_.clear();
}

// The constant result lets a call serve as the initializer of a namespace-scope variable, which
// runs the registration without an explicit call.
bool register_channel(ChannelType channel_type, std::string kind_name, AdapterFactory factory) {
    ChannelRegistry::instance().register_kind(channel_type, std::move(kind_name), std::move(factory));
    return true;
}

}  // namespace tovalin::im
