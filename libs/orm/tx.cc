// Transactions pinned to one connection: BEGIN IMMEDIATE behind the writer
// queue for writers, BEGIN for readers, savepoints when nested; a Tx
// destroyed without Commit rolls back. A shared writer's (TxMode::Shared)
// commit may go with the transaction to the next shared writer waiting
// (EndTurn), each one's own work in a savepoint, the last committing for
// all and every member getting that commit's result.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "libs/base/blocking.h"
#include "libs/log/log.h"
#include "libs/orm/internal.h"

namespace taskwren::orm {

using detail::DBState;
using detail::SessionAccess;
using detail::TxState;
using detail::CommitGroup;
using detail::HandedTx;

Result<Tx> Session::Begin(TxMode mode) const {
  if (!db_) return std::unexpected(detail::OrmError("orm: no database handle"));
  if (tx_) {
    if (tx_->finished || !tx_->conn)
      return std::unexpected(detail::OrmError("orm: transaction has already been committed or rolled back"));
    std::string sp = fmt::format("orm_sp_{}", ++tx_->depth);
    auto r = detail::RunOn(*this, *tx_->conn, "SAVEPOINT " + sp, {}, {});
    if (!r) return std::unexpected(r.error());
    return Tx(*this, sp);
  }
  // Writers queue here, before the connection is taken, so a waiting
  // writer holds no pool slot. A thread that holds the lock already (a
  // second writer of its own on another connection) goes on to SQLite,
  // which refuses it after the busy time-out as it always did.
  const bool immediate = mode != TxMode::Deferred;
  // Its commit may wait for the writers after it, who may need this lock.
  if (mode == TxMode::Shared && detail::HoldsInnerLock()) {
    Error e = detail::OrmError("orm: a shared transaction asked for while holding an InnerMutex");
    log::Println("ERROR", e.message());
    return std::unexpected(std::move(e));
  }
  bool writer = false;
  detail::HandedTx handed;
  if (immediate && !db_->writer.HeldByMe()) {
    if (!db_->writer.Lock(db_->opts.busy_timeout, mode == TxMode::Shared ? &handed : nullptr))
      return std::unexpected(detail::WriterBusyError());
    writer = true;
  }
  if (handed.conn) return JoinHanded(std::move(handed));
  auto c = db_->pool.Get();
  if (!c) {
    if (writer) db_->writer.Unlock();
    return std::unexpected(c.error());
  }
  auto state = std::make_shared<TxState>();
  state->db = db_;
  state->conn = std::move(*c);
  state->writer = writer;
  Session s = SessionAccess::Make(db_, state, debug_);
  state->shared = mode == TxMode::Shared && writer;
  auto r = detail::RunOn(s, *state->conn, immediate ? "BEGIN IMMEDIATE" : "BEGIN", {}, {});
  state->changes_at_begin = sqlite3_total_changes64(state->conn->db);
  state->conn->ended_by.reset();
  if (!r) {
    state->finished = true;
    db_->pool.Put(std::move(state->conn));
    if (state->writer) {
      state->writer = false;
      db_->writer.Unlock();
    }
    return std::unexpected(r.error());
  }
  state->began = true;
  return Tx(std::move(s), "");
}

Status Session::Transaction(const std::function<Status(Tx&)>& fn, TxMode mode) const {
  auto tx = Begin(mode);
  if (!tx) return std::unexpected(tx.error());
  Status st;
  try {
    std::optional<detail::InWriteWork> in_write;
    if (mode != TxMode::Deferred) in_write.emplace();
    st = fn(*tx);
  } catch (...) {
    (void)tx->Rollback();
    throw;
  }
  if (!st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

// Tx -----------------------------------------------------------------------------------

namespace {
void FinishTx(TxState* tx) {
  tx->finished = true;
  tx->db->pool.Put(std::move(tx->conn));
  if (tx->writer) {
    tx->writer = false;
    tx->db->writer.Unlock();
  }
}

// The savepoint of a shared writer's own work in a handed transaction.
constexpr std::string_view kSaveMember = "SAVEPOINT orm_member";
constexpr std::string_view kReleaseMember = "RELEASE orm_member";
constexpr std::string_view kUndoMember = "ROLLBACK TO orm_member";

// A member's wait for the commit that holds its work. The writers after it
// must not need what it holds (see InnerMutex in orm.h); should the commit
// still be long in coming, every busy time-out it says what it waits for.
Status AwaitCommit(DBState& db, CommitGroup::Member& me) {
  BeforeBlocking();
  const auto bound = std::max(db.opts.busy_timeout, std::chrono::milliseconds(1));
  const auto since = std::chrono::steady_clock::now();
  while (!me.wake.WaitUntil(std::chrono::steady_clock::now() + bound)) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    db.Log(fmt::format("\r\n{} [warn] shared commit: a writer has waited {} ms for the commit that holds its work; {}\n",
                       detail::LogStamp(), waited.count(), db.writer.Describe()));
  }
  return me.result;
}

// The end of a shared writer's turn with the transaction, its own work
// released into it or rolled back. While a shared writer waits and there
// is room, the open transaction goes to it; `member`: the caller's writes
// are in and it waits for the commit that holds them, whose result this
// gives. Otherwise this one commits for everyone (and gives the result
// when a member). A transaction SQLite already rolled back fails them all.
Status EndTurn(const Session& s, TxState* tx, bool member) {
  sqlite3* db = tx->conn->db;
  const bool open = sqlite3_get_autocommit(db) == 0;
  const size_t waiting = tx->group ? tx->group->size() : 0;
  const bool in_time =
      !tx->group || std::chrono::steady_clock::now() - tx->group->started() < tx->db->opts.shared_commit_span;
  if (open && waiting + 1 < CommitGroup::kMaxMembers && in_time) {
    // Allocated before anything moves, so running out of memory here
    // leaves the transaction with this writer, to commit.
    if (!tx->group) tx->group = std::make_unique<CommitGroup>();
    HandedTx handed{std::move(tx->conn), std::move(tx->group), tx->changes_at_begin};
    CommitGroup::Member me;
    if (member) handed.group->Add(me);
    // Ended before the hand-over publishes it: the next writer may at once
    // reach this state through a session kept from it.
    const bool writer = tx->writer;
    tx->finished = true;
    tx->writer = false;
    if (tx->db->writer.HandOver(handed)) {
      if (!member) return {};
      return AwaitCommit(*tx->db, me);
    }
    tx->finished = false;
    tx->writer = writer;
    if (member) handed.group->DropLast();
    tx->conn = std::move(handed.conn);
    tx->group = std::move(handed.group);
  }
  Status result;
  if (open) {
    auto r = detail::RunOn(s, *tx->conn, "COMMIT", {}, {});
    if (!r) {
      if (sqlite3_get_autocommit(db) == 0) (void)detail::RunOn(s, *tx->conn, "ROLLBACK", {}, {});
      result = std::unexpected(r.error());
    } else if (sqlite3_total_changes64(db) != tx->changes_at_begin) {
      result = detail::CheckWriteKept(tx->db.get(), *tx->conn);
    }
  } else {
    // Rolled back by SQLite after a failed statement, whose error it is
    // (statements run since, outside any transaction, may have replaced
    // the connection's last one).
    result = std::unexpected(tx->conn->ended_by ? *tx->conn->ended_by
                                                : detail::SQLiteError(db, sqlite3_extended_errcode(db)));
  }
  std::unique_ptr<CommitGroup> group = std::move(tx->group);
  FinishTx(tx);
  if (group) CommitGroup::Settle(std::move(group), result);
  return member ? result : Status{};
}
}  // namespace

namespace detail {
void CommitGroup::Settle(std::unique_ptr<CommitGroup> group, const Status& result) {
  for (Member* m : group->members_) {
    m->result = result;
    m->wake.Set();  // m may be gone once this is seen
  }
}
}  // namespace detail

Result<Tx> Session::JoinHanded(detail::HandedTx&& handed) const {
  auto state = std::make_shared<TxState>();
  state->db = db_;
  state->conn = std::move(handed.conn);
  state->group = std::move(handed.group);
  state->changes_at_begin = handed.changes_at_begin;
  state->writer = true;
  state->began = true;
  state->shared = true;
  state->joined = true;
  Session s = SessionAccess::Make(db_, state, debug_);
  auto r = detail::RunOn(s, *state->conn, kSaveMember, {}, {});
  if (!r) {
    (void)EndTurn(s, state.get(), /*member=*/false);
    return std::unexpected(r.error());
  }
  return Tx(std::move(s), "");
}

Tx::Tx(Tx&& other) noexcept : Session(std::move(other)), savepoint_(std::move(other.savepoint_)), done_(other.done_) {
  other.done_ = true;
}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (!done_) (void)Rollback();
    Session::operator=(std::move(other));
    savepoint_ = std::move(other.savepoint_);
    done_ = other.done_;
    other.done_ = true;
  }
  return *this;
}

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

Status Tx::Commit() {
  if (done_ || !tx_ || tx_->finished)
    return std::unexpected(detail::OrmError("orm: transaction has already been committed or rolled back"));
  done_ = true;
  if (savepoint_.empty() && tx_->shared) {
    if (tx_->joined) {
      auto r = detail::RunOn(*this, *tx_->conn, kReleaseMember, {}, {});
      if (!r) {
        if (sqlite3_get_autocommit(tx_->conn->db) == 0) {
          (void)detail::RunOn(*this, *tx_->conn, kUndoMember, {}, {});
          (void)detail::RunOn(*this, *tx_->conn, kReleaseMember, {}, {});
        }
        (void)EndTurn(*this, tx_.get(), /*member=*/false);
        return std::unexpected(r.error());
      }
    }
    return EndTurn(*this, tx_.get(), /*member=*/true);
  }
  if (savepoint_.empty()) {
    auto r = detail::RunOn(*this, *tx_->conn, "COMMIT", {}, {});
    if (!r) {
      if (sqlite3_get_autocommit(tx_->conn->db) == 0) (void)detail::RunOn(*this, *tx_->conn, "ROLLBACK", {}, {});
      FinishTx(tx_.get());
      return std::unexpected(r.error());
    }
    Status kept;
    if (sqlite3_total_changes64(tx_->conn->db) != tx_->changes_at_begin) {
      kept = detail::CheckWriteKept(db_.get(), *tx_->conn);
    }
    FinishTx(tx_.get());
    return kept;
  }
  auto r = detail::RunOn(*this, *tx_->conn, "RELEASE " + savepoint_, {}, {});
  if (!r) {
    (void)detail::RunOn(*this, *tx_->conn, "ROLLBACK TO " + savepoint_, {}, {});
    (void)detail::RunOn(*this, *tx_->conn, "RELEASE " + savepoint_, {}, {});
    return std::unexpected(r.error());
  }
  return {};
}

Status Tx::Rollback() {
  if (done_ || !tx_ || tx_->finished)
    return std::unexpected(detail::OrmError("orm: transaction has already been committed or rolled back"));
  done_ = true;
  if (savepoint_.empty() && tx_->joined) {
    // Only this one's work goes; the transaction holds others' too.
    Status st;
    if (sqlite3_get_autocommit(tx_->conn->db) == 0) {
      auto r = detail::RunOn(*this, *tx_->conn, kUndoMember, {}, {});
      (void)detail::RunOn(*this, *tx_->conn, kReleaseMember, {}, {});
      if (!r) st = std::unexpected(r.error());
    }
    (void)EndTurn(*this, tx_.get(), /*member=*/false);
    return st;
  }
  if (savepoint_.empty()) {
    // SQLite rolls back by itself after some errors; nothing is left then.
    Status st;
    if (sqlite3_get_autocommit(tx_->conn->db) == 0) {
      auto r = detail::RunOn(*this, *tx_->conn, "ROLLBACK", {}, {});
      if (!r) st = std::unexpected(r.error());
    }
    FinishTx(tx_.get());
    return st;
  }
  auto r = detail::RunOn(*this, *tx_->conn, "ROLLBACK TO " + savepoint_, {}, {});
  (void)detail::RunOn(*this, *tx_->conn, "RELEASE " + savepoint_, {}, {});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace taskwren::orm
