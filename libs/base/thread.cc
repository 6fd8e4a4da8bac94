/*
 * Starts a named std::jthread and turns a failure to create it into an error Result instead of an
 * exception.
 */
#include "libs/base/thread.h"

#include <pthread.h>

#include <exception>

namespace taskwren::base {

Result<std::jthread> StartThread(std::string name, std::function<void(std::stop_token)> fn) {
  // Linux keeps thread names to 15 bytes plus NUL, so longer ones are cut first.
  if (name.size() > 15) name.resize(15);
  try {
    return std::jthread([name, fn = std::move(fn)](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      fn(std::move(stop));
    });
  } catch (const std::exception& e) {
    return Fail("cannot start the thread " + name + ": " + e.what());
  }
}

}  // namespace taskwren::base
