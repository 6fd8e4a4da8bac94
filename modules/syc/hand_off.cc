/*
 * Builds the exchange's two hand-offs: one passes each job to the shared pool's TryRun wrapped in
 * RunLogged, so a thrown exception is logged rather than escaping the worker; the other runs it
 * inline.
 */
#include "modules/syc/hand_off.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "libs/log/log.h"

namespace taskwren::syc {

void RunLogged(const Job& job, std::string_view what) {
  try {
    job();
  } catch (const std::exception& e) {
    log::Println(fmt::format("ERROR {}:", what), e.what());
  } catch (...) {
    log::Println(fmt::format("ERROR {}: unknown exception", what));
  }
}

HandOff ExchangeHandOff() {
  return [](Job job) {
    // An empty job counts as handed off without reaching the pool.
    if (!job) return true;
    return exec::SharedPool().TryRun([job = std::move(job)] { RunLogged(job, "exchange job"); });
  };
}

HandOff InlineHandOff() {
  return [](Job job) {
    if (job) RunLogged(job, "exchange job");
    return true;
  };
}

}  // namespace taskwren::syc
