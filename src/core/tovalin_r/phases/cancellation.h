#pragma once
// A run stops when its consumer cancels it: the operation it was waiting on ends with
// operation_aborted. Phases that fall back on errors must let that one through.

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "middleware/llm/llm_errors.h"

namespace tovalin::agent {

inline bool is_cancellation(const boost::system::system_error& error) {
    return error.code() == boost::asio::error::operation_aborted;
}

inline bool is_cancellation(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return is_cancellation(e);
    } catch (...) {
    }
    return false;
}

// A model call failed in a way no later call of the run gets past: the provider refused the key, or
// the server stayed unreachable through the client's retries. The run ends at that call instead of
// falling back and calling again.
inline bool ends_the_run(const std::exception& error) {
    return dynamic_cast<const llm::LLMAuthenticationError*>(&error) != nullptr ||
           dynamic_cast<const llm::LLMConnectionError*>(&error) != nullptr;
}

}  // namespace tovalin::agent
