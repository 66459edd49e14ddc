#pragma once
// The async runtime: worker threads serving asynchronous command bodies, and a pool for
// blocking work. Both start on first use and live until the process ends.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zc::runtime {

boost::asio::io_context& io();
boost::asio::thread_pool& blocking_pool();

}  // namespace zc::runtime
