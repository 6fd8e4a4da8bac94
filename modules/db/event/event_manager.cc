/*
 * Emit appends to queue under condLock and wakes the one listener thread. listen swaps the whole
 * queue out, marks busy, copies the callback pointers under callbacksLock, then calls out with no
 * lock held. Each callback takes every event of the batch before the next callback starts.
 * WaitIdle waits on idle, which is notified after each batch.
 */
#include "modules/db/event/event_manager.h"

#include <exception>

#include "libs/base/thread.h"
#include "libs/log/log.h"

namespace taskwren::db::event {

EventManager::EventManager() {
  // The stop token is ignored: listen ends only through exit, and a failed start leaves listener
  // unjoinable, which Emit checks.
  auto started = base::StartThread("db-events", [this](std::stop_token) { listen(); });
  if (!started) {
    log::Println("ERROR change events:", started.error(), "; events are dropped");
    return;
  }
  listener = std::move(*started);
}

EventManager::~EventManager() {
  {
    std::lock_guard lk(condLock);
    exit = true;
  }
  cond.notify_all();
  if (listener.joinable()) listener.join();
}

void EventManager::Emit(std::string name, std::any payload) {
  if (!listener.joinable()) return;
  {
    std::lock_guard lk(condLock);
    queue.push_back(Event{std::move(name), std::move(payload)});
  }
  cond.notify_one();
}

void EventManager::AddCallback(std::string key, Callback callback) {
  auto cb = std::make_shared<const Callback>(std::move(callback));
  std::lock_guard lk(callbacksLock);
  callbacks.insert_or_assign(std::move(key), std::move(cb));
  callbackCount.store(callbacks.size(), std::memory_order_relaxed);
}

void EventManager::RemoveCallback(std::string_view key) {
  std::lock_guard lk(callbacksLock);
  if (auto it = callbacks.find(key); it != callbacks.end()) callbacks.erase(it);
  callbackCount.store(callbacks.size(), std::memory_order_relaxed);
}

size_t EventManager::Pending() const {
  std::lock_guard lk(condLock);
  return queue.size();
}

bool EventManager::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(condLock);
  // busy is set in the same critical section that empties the queue, so a batch in hand never
  // looks idle.
  return idle.wait_for(lk, timeout, [this] { return queue.empty() && !busy; });
}

void EventManager::listen() {
  std::unique_lock lk(condLock);
  while (true) {
    cond.wait(lk, [this] { return exit || !queue.empty(); });
    // After exit, batches are still taken until the queue is empty, so the destructor's join waits
    // for them to be handed out.
    if (queue.empty()) break;  // exit, and nothing left to hand out
    std::vector<Event> batch;
    batch.swap(queue);
    busy = true;
    lk.unlock();

    std::vector<std::shared_ptr<const Callback>> targets;
    {
      std::lock_guard cl(callbacksLock);
      targets.reserve(callbacks.size());
      // A removed callback stays alive until this batch drops its copy.
      for (const auto& [key, cb] : callbacks) targets.push_back(cb);
    }
    for (const auto& cb : targets) {
      for (const Event& e : batch) {
        try {
          (*cb)(e);
        } catch (const std::exception& ex) {
          log::Println("event callback failed:", e.Name, ex.what());
        } catch (...) {
          log::Println("event callback failed:", e.Name);
        }
      }
    }
    batch.clear();  // payloads released outside the lock

    lk.lock();
    busy = false;
    idle.notify_all();
  }
  busy = false;
  idle.notify_all();
}

std::shared_ptr<EventManager> NewEventManager() { return std::make_shared<EventManager>(); }

}  // namespace taskwren::db::event
