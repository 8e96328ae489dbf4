// The C11 thread functions (<threads.h>) on top of the POSIX ones, linked into every test program of
// a ThreadSanitizer build (SANITIZE=thread) and into nothing else.
//
// librdkafka starts its threads with thrd_create and locks with mtx_* and cnd_*. glibc implements
// those by calling its internal pthread functions directly, past the interceptors of g++ 12's
// ThreadSanitizer runtime, which has none for the C11 names: the runtime then never learns of
// librdkafka's threads (their first allocation crashes inside the runtime) nor of its locks (every
// hand-over between its threads would look like a race). Defined in the executable, these
// definitions take the place of glibc's for every library, and they call the pthread functions
// that the runtime does intercept.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <threads.h>
#include <time.h>

#include <new>

static_assert(sizeof(thrd_t) == sizeof(pthread_t));
static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t) && alignof(mtx_t) >= alignof(pthread_mutex_t));
static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t) && alignof(cnd_t) >= alignof(pthread_cond_t));
static_assert(sizeof(once_flag) == sizeof(pthread_once_t));

namespace {

int FromErrno(int err) {
  switch (err) {
    case 0:
      return thrd_success;
    case ETIMEDOUT:
      return thrd_timedout;
    case EBUSY:
      return thrd_busy;
    case ENOMEM:
    case EAGAIN:
      return thrd_nomem;
    default:
      return thrd_error;
  }
}

pthread_mutex_t* Mutex(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* Cond(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }

struct Start {
  thrd_start_t func;
  void* arg;
};

// A C11 thread function returns int, a POSIX one void*: the result travels as an integer in the pointer.
void* RunStart(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return reinterpret_cast<void*>(static_cast<intptr_t>(s.func(s.arg)));
}

}  // namespace

extern "C" {

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  auto* s = new (std::nothrow) Start{func, arg};
  if (s == nullptr) return thrd_nomem;
  pthread_t t;
  const int err = pthread_create(&t, nullptr, RunStart, s);
  if (err != 0) {
    delete s;
    return FromErrno(err);
  }
  *thr = t;
  return thrd_success;
}

int thrd_join(thrd_t thr, int* res) {
  void* v = nullptr;
  const int err = pthread_join(thr, &v);
  if (err != 0) return thrd_error;
  if (res != nullptr) *res = static_cast<int>(reinterpret_cast<intptr_t>(v));
  return thrd_success;
}

int thrd_detach(thrd_t thr) { return pthread_detach(thr) == 0 ? thrd_success : thrd_error; }

thrd_t thrd_current(void) { return pthread_self(); }

int thrd_equal(thrd_t a, thrd_t b) { return pthread_equal(a, b); }

int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, (type & mtx_recursive) ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  const int err = pthread_mutex_init(Mutex(m), &attr);
  pthread_mutexattr_destroy(&attr);
  return FromErrno(err);
}

int mtx_lock(mtx_t* m) { return FromErrno(pthread_mutex_lock(Mutex(m))); }

int mtx_trylock(mtx_t* m) { return FromErrno(pthread_mutex_trylock(Mutex(m))); }

int mtx_timedlock(mtx_t* m, const struct timespec* deadline) {
  return FromErrno(pthread_mutex_timedlock(Mutex(m), deadline));
}

int mtx_unlock(mtx_t* m) { return FromErrno(pthread_mutex_unlock(Mutex(m))); }

void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(Mutex(m)); }

int cnd_init(cnd_t* c) { return FromErrno(pthread_cond_init(Cond(c), nullptr)); }

int cnd_signal(cnd_t* c) { return FromErrno(pthread_cond_signal(Cond(c))); }

int cnd_broadcast(cnd_t* c) { return FromErrno(pthread_cond_broadcast(Cond(c))); }

int cnd_wait(cnd_t* c, mtx_t* m) { return FromErrno(pthread_cond_wait(Cond(c), Mutex(m))); }

// The deadline is on CLOCK_REALTIME for both, the default clock of a pthread condition variable.
int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* deadline) {
  return FromErrno(pthread_cond_timedwait(Cond(c), Mutex(m), deadline));
}

void cnd_destroy(cnd_t* c) { pthread_cond_destroy(Cond(c)); }

void call_once(once_flag* flag, void (*func)(void)) { pthread_once(reinterpret_cast<pthread_once_t*>(flag), func); }

}  // extern "C"
