// The message queue: per-priority lists in posting order, so that taking the next
// message costs nothing however long the queue grows.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "framework/events.h"
#include "framework/src/loop_state.h"

namespace cv {

// Copies every field of the error into a value that can travel as a message payload. A null source
// becomes an empty string, and argument is copied as a raw block of its full size.
SErrorMessage SErrorMessage::From(const SError& e) {
  SErrorMessage m;
  m.errClass = e.errClass;
  m.id = e.id;
  m.systemCode = e.systemCode;
  m.source = e.source ? e.source : "";
  m.line = e.line;
  m.flags = e.flags;
  std::memcpy(m.argument, e.argument, sizeof m.argument);
  return m;
}

// Rebuilds an SError from the payload. The last byte of argument is forced to zero so the text
// stays terminated even if the payload bytes did not end in one.
SError SErrorMessage::ToError() const {
  SError e(errClass, id);
  e.systemCode = systemCode;
  e.source = source ? source : "";
  e.line = line;
  e.flags = flags;
  std::memcpy(e.argument, argument, sizeof e.argument);
  e.argument[sizeof e.argument - 1] = 0;
  return e;
}

namespace detail {

namespace {

// The header size is rounded up to max_align_t's alignment so the payload placed after it is
// suitably aligned; e.g. a 40-byte SMessage with 16-byte alignment gives 48.
constexpr std::size_t kHeaderSize =
    (sizeof(SMessage) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

// A null object acts as a wildcard: any message with the same id, handler and context matches.
bool Matches(const SMessage* m, Uint32 id, TMessageProc handler, void* context, void* object) {
  return m->id == id && m->handler == handler && m->context == context && (!object || m->object == object);
}

}  // namespace

Uint8* SMessage::Data() { return reinterpret_cast<Uint8*>(this) + kHeaderSize; }

// Header and payload share one malloc block, and a zero size still reserves one byte. Allocation
// failure raises a memory error rather than returning null.
SMessage* MessageQueue::Allocate(Uint32 size) {
  void* block = std::malloc(kHeaderSize + (size ? size : 1));
  if (!block) UError::Raise(errClassMemory, errNoMemory);
  return new (block) SMessage{};
}

// Pairs with Allocate: it destroys the header built by placement new and frees the whole block.
// Null is ignored.
void MessageQueue::Free(SMessage* m) {
  if (!m) return;
  m->~SMessage();
  std::free(m);
}

MessageQueue::~MessageQueue() { Clear(); }

// Buckets are kept in descending priority, so the first one with priority <= the requested one is
// either the match or the place to insert; e.g. with buckets 10 and 0, priority 5 is inserted
// between them.
MessageQueue::Bucket& MessageQueue::BucketFor(Int16 priority) {
  auto it = std::find_if(buckets_.begin(), buckets_.end(), [&](const Bucket& b) { return b.priority <= priority; });
  if (it != buckets_.end() && it->priority == priority) return *it;
  return *buckets_.insert(it, Bucket{priority, nullptr, nullptr});
}

// Appending at the tail keeps each bucket in posting order without walking the list.
void MessageQueue::Append(SMessage* m) {
  Bucket& b = BucketFor(m->priority);
  m->next = nullptr;
  if (b.tail)
    b.tail->next = m;
  else
    b.head = m;
  b.tail = m;
  ++count_;
}

// Puts m into its priority's list by posting sequence (used when a replaced message
// changes priority but keeps its place in posting order).
void MessageQueue::InsertBySequence(SMessage* m) {
  // Walks to the first message with an equal or later sequence and links m before it, so the
  // bucket stays sorted by sequence.
  Bucket& b = BucketFor(m->priority);
  SMessage* prev = nullptr;
  SMessage* cur = b.head;
  while (cur && cur->sequence < m->sequence) {
    prev = cur;
    cur = cur->next;
  }
  m->next = cur;
  if (prev)
    prev->next = m;
  else
    b.head = m;
  // Reaching the end means m is now last, so the tail must follow it.
  if (!cur) b.tail = m;
  ++count_;
}

// The list is singly linked, so the caller must pass the predecessor (null for the head). Removing
// the last message moves the tail back to prev.
void MessageQueue::Unlink(Bucket& b, SMessage* prev, SMessage* m) {
  if (prev)
    prev->next = m->next;
  else
    b.head = m->next;
  if (b.tail == m) b.tail = prev;
  m->next = nullptr;
  --count_;
}

// Each post takes the next sequence number, starting at 1, which fixes its place among messages of
// equal priority.
void MessageQueue::Post(Uint32 id, const void* data, Uint32 size, Int16 priority, TMessageProc handler, void* context,
                        void* object) {
  // A nonzero size with no data would be copied from null, so it is refused.
  if (size && !data) UError::Raise(errClassGeneral, errBadArgument);
  SMessage* m = Allocate(size);
  m->id = id;
  m->priority = priority;
  m->handler = handler;
  m->context = context;
  m->object = object;
  m->size = size;
  m->sequence = ++sequence_;
  if (size) std::memcpy(m->Data(), data, size);
  Append(m);
}

void MessageQueue::Replace(Uint32 id, const void* data, Uint32 size, Int16 priority, TMessageProc handler,
                           void* context, void* object) {
  if (size && !data) UError::Raise(errClassGeneral, errBadArgument);
  // Only the first match, searched from the highest priority down, is replaced. With no match the
  // message is posted as new.
  for (Bucket& b : buckets_) {
    SMessage* prev = nullptr;
    for (SMessage* m = b.head; m; prev = m, m = m->next) {
      if (!Matches(m, id, handler, context, object)) continue;
      // Same size: the payload is overwritten in place and the message keeps its block and its
      // sequence.
      if (m->size == size) {
        if (size) std::memmove(m->Data(), data, size);
        if (object) m->object = object;
        // A new priority moves the message to another bucket, but InsertBySequence puts it where
        // its original sequence belongs rather than at the end.
        if (m->priority != priority) {
          Unlink(b, prev, m);
          m->priority = priority;
          InsertBySequence(m);
        }
        return;
      }
      // Different size: a new block is built with the old sequence, and the old object is kept
      // when the caller gives none.
      SMessage* fresh = Allocate(size);
      fresh->id = id;
      fresh->priority = priority;
      fresh->handler = handler;
      fresh->context = context;
      fresh->object = object ? object : m->object;
      fresh->size = size;
      fresh->sequence = m->sequence;
      if (size) std::memcpy(fresh->Data(), data, size);
      Unlink(b, prev, m);
      Free(m);
      InsertBySequence(fresh);
      return;
    }
  }
  Post(id, data, size, priority, handler, context, object);
}

// Same test as Matches but without the id, so every message for this handler and context is
// removed, whatever its id.
void MessageQueue::Flush(TMessageProc handler, void* context, void* object) {
  for (Bucket& b : buckets_) {
    SMessage* prev = nullptr;
    SMessage* m = b.head;
    while (m) {
      // next is read before the message may be freed.
      SMessage* next = m->next;
      if (m->handler == handler && m->context == context && (!object || m->object == object)) {
        Unlink(b, prev, m);
        Free(m);
      } else {
        prev = m;
      }
      m = next;
    }
  }
}

// Returns the earliest message of the highest-priority bucket whose id is in ids, or any id when
// ids is empty. The message is unlinked, and the caller owns it and must release it with
// MessageQueue::Free.
SMessage* MessageQueue::Take(std::span<const Uint32> ids) {
  for (Bucket& b : buckets_) {
    SMessage* prev = nullptr;
    for (SMessage* m = b.head; m; prev = m, m = m->next) {
      if (!ids.empty() && std::find(ids.begin(), ids.end(), m->id) == ids.end()) continue;
      Unlink(b, prev, m);
      return m;
    }
  }
  return nullptr;
}

std::size_t MessageQueue::Count(Uint32 id) const {
  std::size_t n = 0;
  for (const Bucket& b : buckets_)
    for (const SMessage* m = b.head; m; m = m->next) n += m->id == id;
  return n;
}

// Frees every message and drops all buckets, so the next post starts with an empty bucket list.
void MessageQueue::Clear() {
  for (Bucket& b : buckets_) {
    SMessage* m = b.head;
    while (m) {
      SMessage* next = m->next;
      Free(m);
      m = next;
    }
    b.head = b.tail = nullptr;
  }
  buckets_.clear();
  count_ = 0;
}

// Calls the handler; an SError that escapes becomes msg_Error to the default handler,
// unless the failing message was itself msg_Error (a failing alert must not loop).
void Deliver(LoopState& s, TMessageProc handler, void* context, void* object, Uint32 id, const void* data,
             Uint32 size) {
  // A message without a handler goes to the default handler with the default context.
  if (!handler) {
    handler = s.defaultHandler;
    context = s.defaultContext;
  }
  if (!handler) return;
  // Errors are reposted as msg_Error at priority 10 with no handler, so they reach the default
  // handler later through the queue. An error while handling msg_Error is dropped, which prevents
  // a loop.
  auto report = [&](const SError& e) {
    if (id == msg_Error) return;
    SErrorMessage copy = SErrorMessage::From(e);
    s.queue.Post(msg_Error, &copy, sizeof copy, 10, nullptr, nullptr, nullptr);
  };
  try {
    handler(context, object, id, data, size);
  } catch (const SError& e) {
    report(e);
  } catch (const std::bad_alloc&) {
    report(SError(errClassMemory, errNoMemory));
  }
}

}  // namespace detail

namespace UMessageSys {

void Post(Uint32 id, const void* data, Uint32 size, Int16 priority, TMessageProc handler, void* context, void* object) {
  detail::State().queue.Post(id, data, size, priority, handler, context, object);
}

void Replace(Uint32 id, const void* data, Uint32 size, Int16 priority, TMessageProc handler, void* context,
             void* object) {
  detail::State().queue.Replace(id, data, size, priority, handler, context, object);
}

void Flush(TMessageProc handler, void* context, void* object) { detail::State().queue.Flush(handler, context, object); }

// Delivers at once through Deliver without queueing, so the priority is unused.
void Send(Uint32 id, const void* data, Uint32 size, Int16 /*priority*/, TMessageProc handler, void* context,
          void* object) {
  detail::Deliver(detail::State(), handler, context, object, id, data, size);
}

// Returns false when no queued message matches ids; otherwise it delivers exactly one message.
bool Execute(std::span<const Uint32> ids) {
  detail::LoopState& s = detail::State();
  detail::SMessage* m = s.queue.Take(ids);
  if (!m) return false;
  // Frees the taken message on every exit, including exceptions that Deliver lets through.
  struct Freer {
    detail::SMessage* m;
    ~Freer() { detail::MessageQueue::Free(m); }
  } freer{m};
  // A zero-size message passes a null data pointer rather than its spare byte.
  detail::Deliver(s, m->handler, m->context, m->object, m->id, m->size ? m->Data() : nullptr, m->size);
  return true;
}

void SetDefaultHandler(TMessageProc handler, void* context) {
  detail::LoopState& s = detail::State();
  s.defaultHandler = handler;
  s.defaultContext = context;
}

TMessageProc GetDefaultHandler() { return detail::State().defaultHandler; }
void* GetDefaultContext() { return detail::State().defaultContext; }

std::size_t GetCount() { return detail::State().queue.Count(); }
std::size_t GetCount(Uint32 id) { return detail::State().queue.Count(id); }
void Clear() { detail::State().queue.Clear(); }

}  // namespace UMessageSys

}  // namespace cv
