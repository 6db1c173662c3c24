#pragma once
// Runs a task on a strand of its own. The operations of an awaitable group (||, &&) fill and clear
// each other's cancellation slots; on a multi-threaded executor two of them could do so at once.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tessaline::tunneld {

template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> task) {
  const auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(executor), std::move(task), asio::use_awaitable);
}

}  // namespace tessaline::tunneld
