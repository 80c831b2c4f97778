#pragma once
// A run stops when its consumer cancels it: the operation it was waiting on ends with
// operation_aborted. Phases that fall back on errors must let that one through.

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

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

}  // namespace tovalin::agent
