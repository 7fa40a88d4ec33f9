// The only ways to a session's document: a shared lock for reads and an
// exclusive one for writes, each handed out by the WarmSession (warm.hpp).
#pragma once

#include "ycrdt/doc.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qm::session {

class WarmSession;

// Shared access to the document for reads (any number at once).
class DocReadLock {
 public:
  const ycrdt::Doc& doc() const { return *doc_; }
  ycrdt::ReadTxn txn() const { return doc_->read_txn(); }

 private:
  friend class WarmSession;
  DocReadLock(std::shared_mutex& mu, const ycrdt::Doc& d) : lk_(mu), doc_(&d) {}
  DocReadLock(std::shared_lock<std::shared_mutex> held, const ycrdt::Doc& d) : lk_(std::move(held)), doc_(&d) {}
  std::shared_lock<std::shared_mutex> lk_;
  const ycrdt::Doc* doc_;
};

// Exclusive access to the document for one write transaction (or several,
// one after another). Never hold it across a wait.
class DocWriteLock {
 public:
  ycrdt::Doc& doc() const { return *doc_; }

 private:
  friend class WarmSession;
  DocWriteLock(std::shared_mutex& mu, ycrdt::Doc& d) : lk_(mu), doc_(&d) {}
  std::unique_lock<std::shared_mutex> lk_;
  ycrdt::Doc* doc_;
};

}  // namespace qm::session
