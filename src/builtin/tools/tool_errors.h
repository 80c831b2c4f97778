#pragma once
// Tools answer their failures as text, with one exception: a cancelled call (the skill run was stopped)
// must end the caller's work, so it is never turned into an "ERR:" answer.

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tovalin::skill {

inline bool is_cancellation(const std::exception& error) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    return system && system->code() == boost::asio::error::operation_aborted;
}

}  // namespace tovalin::skill
