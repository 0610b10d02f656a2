#include "pkg/db/conn.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "pkg/db/sqlerr.h"
#include "pkg/task/fd_wait.h"
#include "pkg/task/resolve.h"
#include "pkg/task/run_stamp.h"

namespace sharesrv::db {
namespace {

// Prepared statements kept per connection; the oldest is closed past this.
constexpr size_t kMaxCachedStmts = 64;
// Buffer for values that are read as text but are not text on the server
// (decimals, times, bits); longer values are fetched again at full length.
constexpr unsigned long kMinTextBuffer = 128;

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The connector names the host in some connect failures ("Can't connect to
// server on '10.0.0.5' (111)"). These texts may reach a caller's reply, so
// the host is left out; the pool logs its address instead.
std::string WithoutHost(std::string msg, const std::string& host) {
  if (host.empty()) return msg;
  const std::string quoted = "'" + host + "'";
  for (size_t at; (at = msg.find(quoted)) != std::string::npos;)
    msg.replace(at, quoted.size(), "the server");
  return msg;
}

// Failures after which the connection cannot carry another statement.
bool IsConnectionError(unsigned code) {
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) return true;  // client side
  switch (code) {
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
    case ER_NET_PACKET_TOO_LARGE:
    case ER_NET_READ_ERROR_FROM_PIPE:
    case ER_NET_FCNTL_ERROR:
    case ER_NET_PACKETS_OUT_OF_ORDER:
    case ER_NET_UNCOMPRESS_ERROR:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
      return true;
    default:
      return false;
  }
}

// The connector's time-outs are whole seconds; 0 would mean none.
unsigned TimeoutSeconds(std::chrono::seconds s) {
  return s.count() < 1 ? 1u : static_cast<unsigned>(s.count());
}

// The text form follows the column's type: the binary protocol leaves out
// a zero time of day, and the connector then reports a DATETIME at
// midnight as a date.
std::string TimeText(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
  char buf[64];
  if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string out = buf;
  if (decimals > 0 && decimals <= 6) {
    std::snprintf(buf, sizeof buf, "%06lu", t.second_part);
    out += '.';
    out.append(buf, decimals);
  }
  return out;
}

TimePoint TimeValue(const MYSQL_TIME& t) {
  if (t.year == 0 && t.month == 0 && t.day == 0) return kZeroTime;
  CivilTime c;
  c.year = static_cast<int>(t.year);
  c.month = t.month == 0 ? 1 : static_cast<int>(t.month);
  c.day = t.day == 0 ? 1 : static_cast<int>(t.day);
  c.hour = static_cast<int>(t.hour);
  c.minute = static_cast<int>(t.minute);
  c.second = static_cast<int>(t.second);
  c.micros = static_cast<int64_t>(t.second_part);
  return FromCivil(c);
}

bool IsTimeType(enum_field_types type) {
  return type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_DATETIME || type == MYSQL_TYPE_TIMESTAMP ||
         type == MYSQL_TYPE_NEWDATE;
}

bool IsIntegerType(enum_field_types type) {
  return type == MYSQL_TYPE_TINY || type == MYSQL_TYPE_SHORT || type == MYSQL_TYPE_INT24 ||
         type == MYSQL_TYPE_LONG || type == MYSQL_TYPE_LONGLONG || type == MYSQL_TYPE_YEAR;
}

bool IsStringType(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_GEOMETRY:
      return true;
    default:
      return false;
  }
}

// Where one result column lands while a row is fetched.
struct Slot {
  enum Kind { kInt, kDouble, kTime, kText } kind = kText;
  int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string buf;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  bool is_unsigned = false;
  unsigned decimals = 0;
  enum_field_types type = MYSQL_TYPE_NULL;
};

}  // namespace

template <typename Start, typename Cont>
bool Conn::Drive(Deadline deadline, Start&& start, Cont&& cont) {
  // On a task the connected socket's waits consume its edges, so a reply
  // is read once its wait says so (reply_wait.h); off a task a wait is a
  // poll(), no cheaper than the read it would replace.
  detail::ReplyWait* gate = gated_ && task::InTask() ? &reply_wait_ : nullptr;
  reply_wait_.wrote = false;
  int status;
  {
    detail::ReplyWait::Scope scope(gate);
    status = start();
  }
  while (status != 0) {
    int ready = WaitFor(status, deadline);
    if (ready < 0) return false;
    detail::ReplyWait::Scope scope(gate);
    status = cont(ready);
  }
  return true;
}

int Conn::WaitFor(int status, Deadline deadline) {
  if (task::InTask()) return WaitOnTask(status, deadline);
  for (;;) {
    pollfd p{};
    p.fd = mysql_get_socket(m_);
    if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
    int timeout = -1;
    bool lib_timer = false;
    if (status & MYSQL_WAIT_TIMEOUT) {
      timeout = static_cast<int>(mysql_get_timeout_value_ms(m_));
      lib_timer = true;
    }
    int left = deadline.RemainingMs();
    if (left >= 0 && (timeout < 0 || left < timeout)) {
      timeout = left;
      lib_timer = false;
    }
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Let the library run into the failure and report it.
      return status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    }
    if (r == 0) {
      if (deadline.Expired()) return -1;
      if (lib_timer) return MYSQL_WAIT_TIMEOUT;
      continue;
    }
    int ready = 0;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) ready |= status & MYSQL_WAIT_READ;
    if (p.revents & (POLLOUT | POLLERR | POLLHUP)) ready |= status & MYSQL_WAIT_WRITE;
    if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    if (ready == 0) ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    return ready;
  }
}

// On a task the socket wait suspends the task through the runtime's event
// loop instead of blocking its thread in poll().
int Conn::WaitOnTask(int status, Deadline deadline) {
  int events = 0;
  if (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) events |= task::kReadable;
  if (status & MYSQL_WAIT_WRITE) events |= task::kWritable;
  auto until = deadline.At();
  bool lib_timer = false;
  if (status & MYSQL_WAIT_TIMEOUT) {
    auto lib = task::Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m_));
    if (lib < until) {
      until = lib;
      lib_timer = true;
    }
  }
  for (;;) {
    // While connecting the library may close its socket and open another
    // (an address that refused): only the connected socket keeps its
    // registration with the event loop.
    int ready = 0;
    if (events != 0) {
      // The library waits only after a read or write met EAGAIN, so the
      // connected socket's wait need only consume the edges since.
      ready = connected_ ? watch_.WaitEdge(mysql_get_socket(m_), events, until)
                         : task::WaitFd(mysql_get_socket(m_), events, until);
    }
    if (events == 0 && task::Clock::now() < until) {
      task::SleepUntil(until);
    }
    if (ready != 0) {
      int out = 0;
      if (ready & task::kReadable) out |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT);
      if (ready & task::kWritable) out |= status & MYSQL_WAIT_WRITE;
      return out;
    }
    if (deadline.Expired()) return -1;
    if (lib_timer) return MYSQL_WAIT_TIMEOUT;
  }
}

errors::Result<std::unique_ptr<Conn>> Conn::Open(const ConnConfig& cfg, Deadline deadline) {
  LibraryInit();
  if (deadline.Expired()) return {nullptr, ErrDeadlineExceeded};
  // The library resolves a host name with a blocking getaddrinfo on the
  // calling thread, a runtime thread here: the name is resolved first
  // (suspending a task), and the library gets numeric addresses, tried in
  // turn within the deadline as it would try them.
  auto [addrs, resolve_err] =
      task::Resolve(cfg.host.empty() ? std::string("localhost") : cfg.host, deadline.At());
  if (resolve_err) {
    if (errors::Is(resolve_err, task::ErrResolveTimeout)) return {nullptr, ErrDeadlineExceeded};
    return {nullptr, errors::Wrap(resolve_err, "mysql")};
  }
  errors::Error last;
  for (const std::string& addr : addrs) {
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return {nullptr, errors::New("mysql: out of memory")};
    std::unique_ptr<Conn> conn(new Conn(m, cfg.parse_time));
    mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    unsigned no_local_infile = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
    // Also bound the calls that carry no deadline of their own.
    unsigned connect_timeout = TimeoutSeconds(cfg.connect_timeout);
    unsigned read_timeout = TimeoutSeconds(cfg.read_timeout);
    unsigned write_timeout = TimeoutSeconds(cfg.write_timeout);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
    if (cfg.lock_wait_timeout.count() > 0) {
      const std::string init =
          "SET SESSION innodb_lock_wait_timeout=" + std::to_string(cfg.lock_wait_timeout.count());
      mysql_optionsv(m, MYSQL_INIT_COMMAND, init.c_str());
    }

    MYSQL* ret = nullptr;
    const char* db = cfg.database.empty() ? nullptr : cfg.database.c_str();
    bool done = conn->Drive(
        deadline,
        [&] {
          return mysql_real_connect_start(&ret, m, addr.c_str(), cfg.user.c_str(),
                                          cfg.password.c_str(), db, cfg.port, nullptr, 0);
        },
        [&](int ready) { return mysql_real_connect_cont(&ret, m, ready); });
    if (!done) {
      conn->broken_ = true;
      return {nullptr, ErrDeadlineExceeded};
    }
    if (ret == nullptr) {
      conn->broken_ = true;
      const unsigned code = mysql_errno(m);
      last = ServerError(code, mysql_sqlstate(m),
                         WithoutHost(WithoutHost(mysql_error(m), addr), cfg.host));
      // Only an address that took no connection leaves the next one to
      // try; the server's answer (a refused login) stands.
      if (code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR) continue;
      return {nullptr, last};
    }
    conn->connected_ = true;
    conn->gated_ = detail::ReplyWait::Install(m);
    return {std::move(conn), errors::Error{}};
  }
  return {nullptr, last};
}

Conn::~Conn() {
  if (m_ == nullptr) return;
  watch_.Reset();  // before the socket closes
  // Closing the connection ends its prepared statements on the server and
  // detaches them here, so they are freed afterwards without a round trip.
  mysql_close(m_);
  for (auto& [sql, stmt] : stmts_) mysql_stmt_close(stmt);
  for (MYSQL_STMT* stmt : orphans_) mysql_stmt_close(stmt);
}

bool Conn::Alive() const {
  if (broken_) return false;
  if (idle_run_ != 0 && idle_run_ == task::RunStamp()) return true;
  pollfd p{};
  p.fd = mysql_get_socket(m_);
  p.events = POLLIN | POLLRDHUP;
  // Readable while idle means the server closed the connection or sent an
  // error before doing so (a KILL, a restart, a wait timeout).
  return ::poll(&p, 1, 0) == 0;
}

uint64_t Conn::ThreadId() const {
  return mysql_thread_id(m_);
}

errors::Error Conn::Abandon() {
  broken_ = true;
  return ErrDeadlineExceeded;
}

errors::Error Conn::StmtError(MYSQL_STMT* stmt) {
  unsigned code = mysql_stmt_errno(stmt);
  if (code == 0) {
    code = mysql_errno(m_);
    if (code == 0) return errors::New("mysql: unknown failure");
    if (IsConnectionError(code)) broken_ = true;
    return ServerError(code, mysql_sqlstate(m_), mysql_error(m_));
  }
  if (IsConnectionError(code)) broken_ = true;
  return ServerError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

errors::Error Conn::Ping(Deadline deadline) {
  if (deadline.Expired()) return ErrDeadlineExceeded;
  int ret = 0;
  if (!Drive(
          deadline, [&] { return mysql_ping_start(&ret, m_); },
          [&](int ready) { return mysql_ping_cont(&ret, m_, ready); })) {
    return Abandon();
  }
  if (ret != 0) {
    unsigned code = mysql_errno(m_);
    if (IsConnectionError(code)) broken_ = true;
    return ServerError(code, mysql_sqlstate(m_), mysql_error(m_));
  }
  return {};
}

MYSQL_STMT* Conn::CachedStmt(std::string_view sql) {
  auto it = stmt_index_.find(sql);
  if (it == stmt_index_.end()) return nullptr;
  stmts_.splice(stmts_.begin(), stmts_, it->second);
  return it->second->second;
}

void Conn::CacheStmt(std::string_view sql, MYSQL_STMT* stmt) {
  stmts_.emplace_front(std::string(sql), stmt);
  stmt_index_[stmts_.front().first] = stmts_.begin();
  if (stmts_.size() > kMaxCachedStmts) {
    auto& [old_sql, old] = stmts_.back();
    stmt_index_.erase(old_sql);
    // COM_STMT_CLOSE has no reply; the close is one small write.
    mysql_stmt_close(old);
    stmts_.pop_back();
  }
}

void Conn::DropStmt(MYSQL_STMT* stmt) {
  for (auto it = stmts_.begin(); it != stmts_.end(); ++it) {
    if (it->second == stmt) {
      stmt_index_.erase(it->first);
      stmts_.erase(it);
      break;
    }
  }
  if (broken_) {
    orphans_.push_back(stmt);
  } else {
    mysql_stmt_close(stmt);
  }
}

Conn::Outcome Conn::Run(Deadline deadline, std::string_view sql, std::span<const Value> args,
                        Rows* rows, ExecResult* result) {
  if (deadline.Expired()) return {ErrDeadlineExceeded, false};
  MYSQL_STMT* stmt = CachedStmt(sql);
  if (stmt == nullptr) {
    stmt = mysql_stmt_init(m_);
    if (stmt == nullptr) {
      broken_ = true;
      return {errors::New("mysql: cannot make a statement"), false};
    }
    int ret = 0;
    bool done = Drive(
        deadline, [&] { return mysql_stmt_prepare_start(&ret, stmt, sql.data(), sql.size()); },
        [&](int ready) { return mysql_stmt_prepare_cont(&ret, stmt, ready); });
    if (!done) {
      orphans_.push_back(stmt);
      return {Abandon(), false};
    }
    if (ret != 0) {
      errors::Error err = StmtError(stmt);
      // Nothing ran yet: a dead connection found here may be swapped.
      bool retry_safe = broken_;
      DropStmt(stmt);
      return {err, retry_safe};
    }
    my_bool update_max_length = 1;
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
    CacheStmt(sql, stmt);
  }

  unsigned long want = mysql_stmt_param_count(stmt);
  if (want != args.size()) {
    return {errors::Errorf("sql: expected {} arguments, got {}", want, args.size()), false};
  }
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<MYSQL_TIME> times(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<V, int64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<int64_t*>(&v);
          } else if constexpr (std::is_same_v<V, uint64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<uint64_t*>(&v);
            b.is_unsigned = 1;
          } else if constexpr (std::is_same_v<V, double>) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(&v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(v.data());
            b.buffer_length = v.size();
          } else if constexpr (std::is_same_v<V, Bytes>) {
            b.buffer_type = MYSQL_TYPE_BLOB;
            b.buffer = const_cast<char*>(v.data.data());
            b.buffer_length = v.data.size();
          } else if constexpr (std::is_same_v<V, TimePoint>) {
            CivilTime c = ToCivil(v);
            MYSQL_TIME& t = times[i];
            std::memset(&t, 0, sizeof t);
            t.year = static_cast<unsigned>(c.year);
            t.month = static_cast<unsigned>(c.month);
            t.day = static_cast<unsigned>(c.day);
            t.hour = static_cast<unsigned>(c.hour);
            t.minute = static_cast<unsigned>(c.minute);
            t.second = static_cast<unsigned>(c.second);
            t.second_part = static_cast<unsigned long>(c.micros);
            t.time_type = MYSQL_TIMESTAMP_DATETIME;
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &t;
            b.buffer_length = sizeof t;
          }
        },
        args[i].storage());
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
    return {StmtError(stmt), false};
  }

  int ret = 0;
  bool done = Drive(
      deadline, [&] { return mysql_stmt_execute_start(&ret, stmt); },
      [&](int ready) { return mysql_stmt_execute_cont(&ret, stmt, ready); });
  if (!done) return {Abandon(), false};
  if (ret != 0) {
    bool unsent = mysql_stmt_errno(stmt) == CR_SERVER_GONE_ERROR;
    errors::Error err = StmtError(stmt);
    return {err, broken_ && unsent};
  }

  if (mysql_stmt_field_count(stmt) > 0) {
    Rows discard;
    if (auto err = FetchRows(deadline, stmt, rows ? rows : &discard)) return {err, false};
  } else if (result != nullptr) {
    result->rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
    result->last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
  }
  if (auto err = DrainResults(deadline, stmt)) return {err, false};
  return {};
}

errors::Error Conn::FetchRows(Deadline deadline, MYSQL_STMT* stmt, Rows* rows) {
  int ret = 0;
  if (!Drive(
          deadline, [&] { return mysql_stmt_store_result_start(&ret, stmt); },
          [&](int ready) { return mysql_stmt_store_result_cont(&ret, stmt, ready); })) {
    return Abandon();
  }
  if (ret != 0) return StmtError(stmt);

  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) return StmtError(stmt);
  const unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  auto columns = std::make_shared<std::vector<std::string>>();
  std::vector<Slot> slots(n);
  std::vector<MYSQL_BIND> binds(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    columns->emplace_back(f.name, f.name_length);
    Slot& s = slots[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    if (IsIntegerType(f.type)) {
      s.kind = Slot::kInt;
      s.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &s.i;
      b.is_unsigned = s.is_unsigned;
    } else if (f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE) {
      s.kind = Slot::kDouble;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &s.d;
    } else if (parse_time_ && IsTimeType(f.type)) {
      s.kind = Slot::kTime;
      s.decimals = f.decimals;
      s.type = f.type;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &s.t;
      b.buffer_length = sizeof s.t;
    } else {
      s.kind = Slot::kText;
      unsigned long size = f.max_length + 1;
      if (!IsStringType(f.type) && size < kMinTextBuffer) size = kMinTextBuffer;
      s.buf.resize(size);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = s.buf.data();
      b.buffer_length = size;
    }
    b.length = &s.length;
    b.is_null = &s.is_null;
    b.error = &s.error;
  }

  errors::Error err;
  if (n > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0) err = StmtError(stmt);
  while (!err) {
    int fetched = 0;
    if (!Drive(
            deadline, [&] { return mysql_stmt_fetch_start(&fetched, stmt); },
            [&](int ready) { return mysql_stmt_fetch_cont(&fetched, stmt, ready); })) {
      err = Abandon();
      break;
    }
    if (fetched == MYSQL_NO_DATA) break;
    if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) {
      err = StmtError(stmt);
      break;
    }
    std::vector<Field> row(n);
    for (unsigned i = 0; i < n && !err; ++i) {
      Slot& s = slots[i];
      if (s.is_null) continue;
      switch (s.kind) {
        case Slot::kInt:
          if (s.is_unsigned) {
            row[i].value = static_cast<uint64_t>(s.i);
          } else {
            row[i].value = s.i;
          }
          break;
        case Slot::kDouble:
          row[i].value = s.d;
          break;
        case Slot::kTime:
          row[i].value = TimeValue(s.t);
          row[i].time_text = TimeText(s.t, s.type, s.decimals);
          break;
        case Slot::kText:
          if (s.length <= s.buf.size()) {
            row[i].value = std::string(s.buf.data(), s.length);
          } else {
            // Longer than the buffer: read the whole value from the row.
            std::string full(s.length, '\0');
            MYSQL_BIND one;
            std::memset(&one, 0, sizeof one);
            unsigned long len = 0;
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = full.data();
            one.buffer_length = full.size();
            one.length = &len;
            if (mysql_stmt_fetch_column(stmt, &one, i, 0) != 0) {
              err = StmtError(stmt);
              break;
            }
            full.resize(std::min<unsigned long>(len, full.size()));
            row[i].value = std::move(full);
          }
          break;
      }
    }
    if (!err) rows->emplace_back(columns, std::move(row));
  }
  mysql_free_result(meta);
  if (!broken_) mysql_stmt_free_result(stmt);
  return err;
}

errors::Error Conn::DrainResults(Deadline deadline, MYSQL_STMT* stmt) {
  // Procedure calls end with further results; read them so the connection
  // stays in step with the server.
  while (mysql_stmt_more_results(stmt)) {
    int ret = 0;
    if (!Drive(
            deadline, [&] { return mysql_stmt_next_result_start(&ret, stmt); },
            [&](int ready) { return mysql_stmt_next_result_cont(&ret, stmt, ready); })) {
      return Abandon();
    }
    if (ret > 0) return StmtError(stmt);
    if (ret < 0) break;
    if (mysql_stmt_field_count(stmt) > 0) {
      Rows discard;
      if (auto err = FetchRows(deadline, stmt, &discard)) return err;
    }
  }
  return {};
}

}  // namespace sharesrv::db
