#pragma once
// A small publish-subscribe channel: Emit queues an event, one listener
// thread hands every queued event to every registered callback.
//
// The listener waits for a non-empty queue (so a wake-up is never lost),
// takes the whole queue, and runs the callbacks without holding the queue
// lock: writers calling Emit never wait for a slow callback, and a callback
// may Emit itself (its events go out in a later batch). Callbacks run in
// the order of their keys, each once per event, in queue order, each with
// its own copy of the event. An exception from a callback is logged and the
// listener goes on.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace taskwren::db::event {

struct Event {
  std::string Name;
  std::any Payload;
};

using Callback = std::function<void(Event)>;

class EventManager {
 public:
  // Starts the listener, "db-events". When it cannot start (logged),
  // events are dropped: nothing would hand them out.
  EventManager();
  // Hands out what is still queued, then stops the listener.
  ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  void Emit(std::string name, std::any payload);

  // A callback under a key (replacing one with the same key).
  void AddCallback(std::string key, Callback callback);
  void RemoveCallback(std::string_view key);

  // Whether any callback is registered: emitters may skip building events
  // nobody would get.
  bool HasCallbacks() const { return callbackCount.load(std::memory_order_relaxed) != 0; }

  // Events queued and not yet taken by the listener.
  size_t Pending() const;
  // Waits until everything emitted so far has been handed out; false on
  // time-out.
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void listen();

  std::vector<Event> queue;
  mutable std::mutex condLock;
  std::condition_variable cond;           // on condLock: something queued, or exit
  mutable std::condition_variable idle;   // on condLock: a batch finished
  bool busy = false;                      // a batch is being handed out
  bool exit = false;

  mutable std::mutex callbacksLock;
  std::map<std::string, std::shared_ptr<const Callback>, std::less<>> callbacks;
  std::atomic<size_t> callbackCount{0};  // callbacks.size(), read without the lock

  std::jthread listener;
};

std::shared_ptr<EventManager> NewEventManager();

}  // namespace taskwren::db::event
