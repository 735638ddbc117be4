// The server's connections on Boost.Asio: the listener, the cap on open
// connections and whom to evict at it, and each connection's way through a
// request (idle wait, head, decision, body, handler, answer) with a deadline
// for each whole message. Beast parses (RequestReader) and serializes.

#include "http/http_server.h"

#include "base/files.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

namespace kelpa {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;

// Every I/O object runs on a strand of its own, named by its concrete type: a
// type-erased executor could need memory where running out of it ends the process.
using Strand = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Strand>;
using Stream = beast::basic_stream<tcp, Strand, beast::unlimited_rate_policy>;

namespace {

// What one read takes at most.
constexpr size_t read_chunk = 64 * 1024;
// A request that was taken without a body sink may still carry a small body.
constexpr size_t unexpected_body_limit = 64 * 1024;
// After a refusal whose body was not read, the connection reads and drops what
// the client goes on sending for a moment, so that the refusal reaches it
// rather than a reset.
constexpr milliseconds drain_time { 2000 };
constexpr size_t drain_bytes = 16 * 1024 * 1024;
// Descriptors kept free for what the program opens besides its connections.
constexpr size_t reserved_descriptors = 32;
// How long accepting waits when the process is out of descriptors or memory,
// and before the listener is opened anew after it broke.
constexpr milliseconds accept_pause { 10 };
constexpr milliseconds relisten_pause { 200 };

// How many I/O threads run the connections.
size_t io_threads()
{
    return std::clamp<size_t>(std::thread::hardware_concurrency() / 8, 2, 4);
}

size_t open_descriptors()
{
    std::error_code ec;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++count;
    return count;
}

// The date of an answer (RFC 9110, IMF-fixdate), made once a second. The
// cache is plain characters: a thread-local with a destructor must register it
// on first use, and glibc ends the program when there is no memory for that.
std::string http_date()
{
    static constexpr const char* days[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr const char* months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    thread_local std::time_t made_at = -1;
    thread_local char text[40];
    std::time_t now = std::time(nullptr);
    if (now != made_at) {
        std::tm utc {};
        ::gmtime_r(&now, &utc);
        std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday % 7], utc.tm_mday,
            months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
        made_at = now;
    }
    return text;
}

// The time `bytes` take at `rate` bytes a second.
Clock::duration time_at_rate(uint64_t bytes, size_t rate)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(std::max<size_t>(rate, 1))));
}

// A body read from an open file as it is sent.
struct FileBody {
    using value_type = std::shared_ptr<AnswerFile>;

    static std::uint64_t size(const value_type& file) { return file->size(); }

    class writer {
    public:
        using const_buffers_type = net::const_buffer;

        template<bool isRequest, class Fields>
        writer(bhttp::header<isRequest, Fields>&, const value_type& file)
            : m_file(file)
        {
        }
        void init(beast::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec)
        {
            uint64_t left = m_file->size() - m_offset;
            if (left == 0) {
                ec = {};
                return boost::none;
            }
            ssize_t n;
            do {
                n = ::pread(m_file->descriptor(), m_buffer.data(), std::min<uint64_t>(left, m_buffer.size()),
                    static_cast<off_t>(m_offset));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                // A file that shrank while it was sent cannot keep its promised length.
                ec = beast::error_code(n < 0 ? errno : EIO, beast::system_category());
                return boost::none;
            }
            m_offset += static_cast<uint64_t>(n);
            ec = {};
            return std::pair { net::const_buffer(m_buffer.data(), static_cast<size_t>(n)), m_offset < m_file->size() };
        }

    private:
        const value_type& m_file;
        uint64_t m_offset { 0 };
        std::vector<char> m_buffer = std::vector<char>(256 * 1024);
    };
};

enum class Phase : int {
    Idle,     // waiting for the first byte of a request
    Head,     // reading a head
    Body,     // reading a body
    Handler,  // the server works on the request
    Answer,   // writing an answer
    Draining, // reading what follows a refused body before closing
};

// How a connection goes on after an answer.
enum class After { KeepAlive, Close, Drain };

class Session;

} // namespace

class ServerCore {
public:
    ServerCore(ConnectionLimits limits, RequestDecider decider)
        : limits(limits)
        , decider(std::move(decider))
        , work(net::make_work_guard(ioc))
        , baseline_descriptors(open_descriptors())
    {
    }
    ~ServerCore();

    // Opens, binds and listens on 127.0.0.1:`wanted`; the error is the system's text.
    Result<void> open_listener(uint16_t wanted);
    // Accepts connections until `stop`, on a thread of its own: a blocking
    // loop that nothing (no memory, no descriptors) can end but a stop.
    void accept_loop();
    void admit(int descriptor);
    void stop();
    size_t cap() const;
    void leave(std::list<Session*>::iterator entry);
    // Marks the connection whose peer is furthest behind the least rate (in a
    // phase that waits on the peer) as evicted and answers it; none when every
    // connection is being served. Only `evict` lets go of what it answers, on
    // the connection's own strand: a connection ends where it runs.
    std::shared_ptr<Session> take_victim();
    bool stopping() const { return m_stopping.load(); }

    net::io_context ioc;
    const ConnectionLimits limits;
    const RequestDecider decider;
    int listener { -1 };
    // Written by `stop` to wake the accepting thread.
    int wake { -1 };
    uint16_t port { 0 };

    mutable std::mutex mutex;
    // Every connection, listed by itself while it lives; guarded by `mutex`.
    // A connection leaves the list at the start of its end, under the same
    // lock, so whatever is read of one under the lock is whole.
    std::list<Session*> sessions;
    std::condition_variable ended;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work; // guarded by `mutex`
    bool serving { false };
    bool stopped { false };

private:
    const size_t baseline_descriptors;
    std::atomic<bool> m_stopping { false };
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(ServerCore& core, Socket socket)
        : m_core(core)
        , m_stream(std::move(socket))
        , m_descriptor(m_stream.socket().native_handle())
    {
        set_phase(Phase::Idle);
    }
    ~Session()
    {
        if (m_stream_answer)
            m_stream_answer->close();
        if (m_listed)
            m_core.leave(m_entry);
    }

    void start()
    {
        beast::error_code ignored;
        m_stream.socket().set_option(tcp::no_delay(true), ignored);
        next_request();
    }

    // Starts serving the connection on its own strand, which owns it from now on.
    static void start_on_strand(std::shared_ptr<Session> session)
    {
        auto executor = session->m_stream.get_executor();
        net::post(executor, [self = std::move(session)] { self->start(); });
    }

    // Closes the connection on its own strand, unless it has gone on to be
    // served meanwhile: only a peer that keeps the server waiting is evicted.
    // The reference is given up there too, so that the connection ends on its strand.
    static void evict(std::shared_ptr<Session> session)
    {
        auto executor = session->m_stream.get_executor();
        net::post(executor, [self = std::move(session)] {
            if (self->phase() == Phase::Handler) {
                self->m_evicted = false;
                return;
            }
            self->close();
        });
    }

    // What the cap reads: how far the peer is behind the least rate asked of it.
    Phase phase() const { return static_cast<Phase>(m_phase.load()); }
    double deficit(Clock::time_point now) const
    {
        double seconds = std::chrono::duration<double>(now - Clock::time_point(Clock::duration(m_phase_since.load()))).count();
        return seconds * static_cast<double>(m_core.limits.min_rate) - static_cast<double>(m_phase_bytes.load());
    }

    // Bytes of the peer wait in the socket for the server to read them: the
    // server is behind, not the peer. Read from the accepting thread.
    bool has_unread_bytes() const
    {
        auto phase = this->phase();
        if (phase != Phase::Idle && phase != Phase::Head && phase != Phase::Body)
            return false;
        int waiting = 0;
        return ::ioctl(m_descriptor, FIONREAD, &waiting) == 0 && waiting > 0;
    }

    std::list<Session*>::iterator m_entry;
    bool m_listed { false };
    std::atomic<bool> m_evicted { false };

private:
    void set_phase(Phase phase)
    {
        m_phase_since.store(Clock::now().time_since_epoch().count());
        m_phase_bytes.store(0);
        m_phase.store(static_cast<int>(phase));
    }
    void add_bytes(uint64_t count) { m_phase_bytes.fetch_add(count); }

    std::string_view pending() const { return std::string_view(m_input).substr(m_input_start); }
    void consume(size_t count)
    {
        m_input_start += count;
        if (m_input_start == m_input.size()) {
            m_input.clear();
            m_input_start = 0;
        }
    }

    // Reads what comes next into the input, then goes on with `next`; closes
    // the connection when nothing comes before `deadline`.
    template<class Next>
    void read_more(Clock::time_point deadline, Next next)
    {
        if (m_input_start > 0) {
            m_input.erase(0, m_input_start);
            m_input_start = 0;
        }
        size_t old = m_input.size();
        m_input.resize(old + read_chunk);
        m_stream.expires_at(deadline);
        m_stream.async_read_some(net::buffer(m_input.data() + old, read_chunk),
            [self = shared_from_this(), old, next = std::move(next)](beast::error_code ec, size_t n) mutable {
                self->m_input.resize(old + n);
                if (ec || self->m_closed)
                    return self->close();
                next();
            });
    }

    void next_request()
    {
        if (m_core.stopping())
            return close();
        m_reader = std::make_unique<RequestReader>(m_core.limits.head_bytes);
        m_sink.reset();
        m_handler = {};
        m_origin.reset();
        m_version = 11;
        m_head_method = false;
        m_keep_alive = true;
        set_phase(Phase::Idle);
        if (!pending().empty())
            return start_head();
        read_more(Clock::now() + m_core.limits.idle_wait, [this] { start_head(); });
    }

    void start_head()
    {
        set_phase(Phase::Head);
        m_deadline = Clock::now() + m_core.limits.head_deadline;
        read_head();
    }

    void read_head()
    {
        size_t used = m_reader->read_head(pending());
        consume(used);
        add_bytes(used);
        switch (m_reader->state()) {
        case RequestReader::State::Head:
            return read_more(m_deadline, [this] { read_head(); });
        case RequestReader::State::Failed:
            if (m_reader->failure() == 0)
                return close();
            return send(bare_answer(m_reader->failure()), After::Drain);
        default:
            return decide();
        }
    }

    void decide()
    {
        auto& head = m_reader->head();
        m_version = head.minor_version == 0 ? 10 : 11;
        m_head_method = head.method == "HEAD";
        m_keep_alive = head.keep_alive;
        bool body_left = m_reader->state() == RequestReader::State::Body;
        // A refusal before the body closes the connection: its body is not read.
        auto after_refusal = body_left ? After::Drain : After::KeepAlive;
        if (auto refusal = check_request_head(head, m_core.port)) {
            if (refusal->status == 0)
                return close();
            return send(std::move(*refusal), after_refusal);
        }
        m_origin = head.origin;

        HeadDecision decision = [&]() -> HeadDecision {
            try {
                return m_core.decider(head);
            } catch (...) {
                return plain_answer(500, "Internal Server Error");
            }
        }();
        if (auto* answer = std::get_if<HttpAnswer>(&decision))
            return send(std::move(*answer), after_refusal);
        auto& taken = std::get<TakenRequest>(decision);
        m_handler = std::move(taken.handler);
        m_handler_thread = taken.thread;
        m_sink = std::move(taken.body);
        if (!m_sink) {
            if (head.content_length.value_or(0) > unexpected_body_limit)
                return send(plain_answer(413, "Failed to buffer the request body: length limit exceeded"), After::Drain);
            m_sink = std::make_shared<MemoryBody>(unexpected_body_limit,
                plain_answer(413, "Failed to buffer the request body: length limit exceeded"));
        }
        if (!body_left)
            return body_complete();
        // The client waits for this before it sends the body: only now is the request sure to be taken.
        auto expect = head.header("Expect");
        if (m_version == 11 && expect && ascii_lowercase(*expect) == "100-continue") {
            static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            m_stream.expires_after(m_core.limits.grace);
            return net::async_write(m_stream, net::buffer(interim.data(), interim.size()),
                [self = shared_from_this()](beast::error_code ec, size_t) {
                    if (ec)
                        return self->close();
                    self->start_body();
                });
        }
        start_body();
    }

    void start_body()
    {
        set_phase(Phase::Body);
        m_body_start = Clock::now();
        m_body_bytes = 0;
        read_body();
    }

    void read_body()
    {
        std::optional<HttpAnswer> stop;
        size_t used = m_reader->read_body(pending(), [&](std::string_view piece) {
            stop = m_sink->write(piece);
            return !stop;
        });
        consume(used);
        add_bytes(used);
        m_body_bytes += used;
        if (stop)
            return send(std::move(*stop), After::Drain);
        if (m_reader->state() == RequestReader::State::Failed)
            return send(plain_answer(400, "Failed to buffer the request body: the body is malformed"), After::Drain);
        if (m_reader->state() == RequestReader::State::Done)
            return body_complete();
        auto deadline = m_body_start + m_core.limits.grace + time_at_rate(m_body_bytes, m_core.limits.min_rate);
        read_more(deadline, [this] { read_body(); });
    }

    void body_complete()
    {
        if (auto refusal = m_sink->finish())
            return send(std::move(*refusal), After::KeepAlive);
        set_phase(Phase::Handler);
        auto handler = std::move(m_handler);
        if (m_handler_thread == HandlerThread::Io)
            return send(run(handler), After::KeepAlive);
        auto self = shared_from_this();
        bool spawned = false;
        try {
            spawned = TaskPool::shared().try_spawn([self, handler]() mutable {
                auto answer = run(handler);
                // The reference goes with the answer: the connection ends on its strand.
                auto executor = self->m_stream.get_executor();
                net::post(executor, [self = std::move(self), answer = std::move(answer)]() mutable {
                    self->send(std::move(answer), After::KeepAlive);
                });
            });
        } catch (...) {
        }
        if (!spawned) {
            try {
                log_warn(log_target::http, "无法为 HTTP 请求启动线程，已拒绝该请求");
            } catch (...) {
            }
            send(plain_answer(503, "Too many requests to serve."), After::Close);
        }
    }

    static HttpAnswer run(const std::function<HttpAnswer()>& handler)
    {
        try {
            return handler();
        } catch (const std::exception& error) {
            // No handler is meant to throw; if one does, this request fails alone.
            log_error(log_target::http, "HTTP 请求处理失败", { field("error", error.what()) });
        } catch (...) {
            log_error(log_target::http, "HTTP 请求处理失败", { field("error", "unknown exception") });
        }
        return plain_answer(500, "Internal Server Error");
    }

    template<class Body>
    void fill_head(bhttp::response<Body>& message, const HttpAnswer& answer, bool keep_alive)
    {
        message.version(11);
        message.result(static_cast<unsigned>(answer.status));
        for (auto const& [name, value] : answer.headers)
            message.insert(name, value);
        if (!answer.content_type.empty())
            message.set(bhttp::field::content_type, answer.content_type);
        message.set(bhttp::field::date, http_date());
        if (m_origin) {
            // A page served from this machine may read the answer.
            message.set(bhttp::field::access_control_allow_origin, *m_origin);
            message.set(bhttp::field::access_control_expose_headers, "Content-Disposition");
            message.set(bhttp::field::vary, "Origin");
        }
        // HTTP/1.1 answers every request; an HTTP/1.0 client is told when its
        // connection stays open.
        message.keep_alive(keep_alive);
        if (keep_alive && m_version == 10)
            message.set(bhttp::field::connection, "keep-alive");
    }

    void send(HttpAnswer answer, After after)
    {
        // What the request held (a body, an upload's file) goes before its answer does.
        m_sink.reset();
        m_handler = {};
        if (m_core.stopping() && after == After::KeepAlive)
            after = After::Close;
        bool keep_alive = after == After::KeepAlive && m_keep_alive;
        if (!keep_alive && after == After::KeepAlive)
            after = After::Close;
        if (answer.stream && !m_head_method)
            return send_stream(std::move(answer));
        if (m_head_method || (answer.content_type.empty() && !answer.file)) {
            auto message = std::make_shared<bhttp::response<bhttp::empty_body>>();
            fill_head(*message, answer, keep_alive);
            // A HEAD answer tells the length its GET answer would have.
            uint64_t length = answer.file ? answer.file->size() : answer.body.size();
            if (answer.status != 204 && answer.status != 304)
                message->content_length(length);
            return write(message, after);
        }
        if (answer.file) {
            auto message = std::make_shared<bhttp::response<FileBody>>();
            fill_head(*message, answer, keep_alive);
            message->body() = answer.file;
            message->prepare_payload();
            return write(message, after);
        }
        auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
        fill_head(*message, answer, keep_alive);
        message->body() = std::move(answer.body);
        message->prepare_payload();
        write(message, after);
    }

    // Writes the whole answer piece by piece; each piece's write has the
    // deadline of the answer's bytes so far at the least rate.
    template<class Body>
    void write(std::shared_ptr<bhttp::response<Body>> message, After after)
    {
        set_phase(Phase::Answer);
        m_answer_start = Clock::now();
        m_answer_bytes = 0;
        auto serializer = std::make_shared<bhttp::response_serializer<Body>>(*message);
        write_some(std::move(message), std::move(serializer), after);
    }

    template<class Body>
    void write_some(std::shared_ptr<bhttp::response<Body>> message, std::shared_ptr<bhttp::response_serializer<Body>> serializer,
        After after)
    {
        m_stream.expires_at(m_answer_start + m_core.limits.grace + time_at_rate(delivered(), m_core.limits.min_rate));
        bhttp::async_write_some(m_stream, *serializer,
            [self = shared_from_this(), message, serializer, after](beast::error_code ec, size_t n) mutable {
                self->m_answer_bytes += n;
                self->m_phase_bytes.store(self->delivered());
                if (ec || self->m_closed)
                    return self->close();
                if (!serializer->is_done())
                    return self->write_some(std::move(message), std::move(serializer), after);
                self->after_answer(after);
            });
    }

    // The bytes of the answer the peer has taken: what was written, less what
    // still waits in the socket's send queue. The queue holds megabytes, so
    // what was written alone says little of a peer that reads slowly.
    uint64_t delivered()
    {
        int queued = 0;
        if (::ioctl(m_stream.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0)
            queued = 0;
        return m_answer_bytes - std::min<uint64_t>(m_answer_bytes, static_cast<uint64_t>(queued));
    }

    void after_answer(After after)
    {
        switch (after) {
        case After::KeepAlive:
            return next_request();
        case After::Close:
            return close();
        case After::Drain: {
            beast::error_code ignored;
            m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            set_phase(Phase::Draining);
            m_deadline = Clock::now() + drain_time;
            m_drained = 0;
            return drain();
        }
        }
    }

    void drain()
    {
        m_drained += pending().size();
        consume(pending().size());
        if (m_drained > drain_bytes)
            return close();
        read_more(m_deadline, [this] { drain(); });
    }

    // An answer of unknown length: the head, then each piece as a chunk once
    // the stream has made it on the task pool.
    void send_stream(HttpAnswer answer)
    {
        m_stream_answer = answer.stream;
        auto message = std::make_shared<bhttp::response<bhttp::empty_body>>();
        fill_head(*message, answer, false);
        message->chunked(true);
        auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*message);
        set_phase(Phase::Answer);
        m_stream.expires_after(m_core.limits.grace);
        bhttp::async_write_header(m_stream, *serializer,
            [self = shared_from_this(), message, serializer](beast::error_code ec, size_t) {
                if (ec || self->m_closed)
                    return self->close();
                self->next_piece();
            });
    }

    void next_piece()
    {
        set_phase(Phase::Handler);
        auto self = shared_from_this();
        auto stream = m_stream_answer;
        TaskPool::shared().spawn([self, stream]() mutable {
            std::optional<std::string> piece;
            try {
                piece = stream->next();
            } catch (...) {
            }
            auto executor = self->m_stream.get_executor();
            net::post(executor, [self = std::move(self), piece = std::move(piece)]() mutable { self->write_piece(std::move(piece)); });
        });
    }

    void write_piece(std::optional<std::string> piece)
    {
        if (m_closed)
            return;
        if (piece && piece->empty())
            return next_piece();
        m_chunk.clear();
        if (piece) {
            m_chunk = fmt::format("{:x}\r\n", piece->size());
            m_chunk += *piece;
            m_chunk += "\r\n";
        } else {
            m_chunk = "0\r\n\r\n";
        }
        set_phase(Phase::Answer);
        m_stream.expires_after(m_core.limits.grace);
        net::async_write(m_stream, net::buffer(m_chunk),
            [self = shared_from_this(), more = piece.has_value()](beast::error_code ec, size_t) {
                if (ec || !more || self->m_closed)
                    return self->close();
                self->next_piece();
            });
    }

    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
        if (m_stream_answer) {
            m_stream_answer->close();
            m_stream_answer.reset();
        }
    }

    ServerCore& m_core;
    Stream m_stream;
    // The socket's descriptor, for the cap's look from another thread.
    const int m_descriptor;
    std::string m_input;
    size_t m_input_start { 0 };
    std::unique_ptr<RequestReader> m_reader;
    std::shared_ptr<BodySink> m_sink;
    std::function<HttpAnswer()> m_handler;
    HandlerThread m_handler_thread { HandlerThread::Pool };
    std::optional<std::string> m_origin;
    unsigned m_version { 11 };
    bool m_head_method { false };
    bool m_keep_alive { true };
    bool m_closed { false };
    Clock::time_point m_deadline {};
    Clock::time_point m_body_start {};
    uint64_t m_body_bytes { 0 };
    Clock::time_point m_answer_start {};
    uint64_t m_answer_bytes { 0 };
    size_t m_drained { 0 };
    std::shared_ptr<AnswerStream> m_stream_answer;
    std::string m_chunk;

    std::atomic<int> m_phase { 0 };
    std::atomic<Clock::rep> m_phase_since { 0 };
    std::atomic<uint64_t> m_phase_bytes { 0 };
};

// Refuses a connection without waiting on it: a short answer if the socket
// takes it at once, then the connection is closed.
void refuse_connection(int descriptor)
{
    static constexpr std::string_view answer = "HTTP/1.1 503 Service Unavailable\r\n"
                                               "Content-Type: text/plain; charset=utf-8\r\n"
                                               "Content-Length: 30\r\n"
                                               "Connection: close\r\n"
                                               "\r\n"
                                               "Too many connections to serve.";
    [[maybe_unused]] auto sent = ::send(descriptor, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(descriptor, SHUT_RDWR);
    ::close(descriptor);
}

// Errors of accept() after which the listener still works: a connection that
// went away before it was taken, or descriptors or memory that ran out for a
// moment (waited out briefly, after room is made).
enum class AcceptError { Again, OutOfRoom, Broken };

AcceptError accept_error(int error)
{
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
        return AcceptError::Again;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptError::OutOfRoom;
    default:
        return AcceptError::Broken;
    }
}

} // namespace

size_t ServerCore::cap() const
{
    size_t cap = limits.connections;
    rlimit descriptors {};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
        auto soft = static_cast<size_t>(descriptors.rlim_cur);
        size_t kept = baseline_descriptors + reserved_descriptors;
        // A connection may hold its socket and a file (an upload, a download).
        cap = std::min(cap, soft > kept ? (soft - kept) / 2 : 1);
    }
    return std::max<size_t>(cap, 1);
}

std::shared_ptr<Session> ServerCore::take_victim()
{
    std::lock_guard lock(mutex);
    auto now = Clock::now();
    // Connections whose last reference went meanwhile: they are ending already.
    std::vector<Session*> ending;
    while (true) {
        Session* victim = nullptr;
        double worst = 0;
        for (auto* session : sessions) {
            if (session->m_evicted || session->phase() == Phase::Handler || session->has_unread_bytes()
                || std::find(ending.begin(), ending.end(), session) != ending.end())
                continue;
            double deficit = session->phase() == Phase::Draining ? std::numeric_limits<double>::infinity() : session->deficit(now);
            if (!victim || deficit > worst) {
                victim = session;
                worst = deficit;
            }
        }
        if (!victim)
            return nullptr;
        // The one reference taken here is answered, never dropped under the lock.
        if (auto strong = victim->weak_from_this().lock()) {
            victim->m_evicted = true;
            return strong;
        }
        ending.push_back(victim);
    }
}

void ServerCore::leave(std::list<Session*>::iterator entry)
{
    std::lock_guard lock(mutex);
    sessions.erase(entry);
    if (sessions.empty() && m_stopping)
        work.reset();
    ended.notify_all();
}

void ServerCore::admit(int descriptor)
{
    // Runs on the accepting thread only, so admissions never race each other.
    std::shared_ptr<Session> victim;
    size_t open = 0;
    {
        std::lock_guard lock(mutex);
        for (auto* session : sessions)
            open += session->m_evicted ? 0 : 1;
    }
    if (open >= cap()) {
        victim = take_victim();
        if (!victim) {
            refuse_connection(descriptor);
            return;
        }
    }
    std::shared_ptr<Session> session;
    try {
        Socket socket(net::make_strand(ioc));
        beast::error_code ec;
        socket.assign(tcp::v4(), descriptor, ec);
        if (ec) {
            ::close(descriptor);
            descriptor = -1;
        } else {
            descriptor = -1;
            session = std::make_shared<Session>(*this, std::move(socket));
            std::lock_guard lock(mutex);
            sessions.push_back(session.get());
            session->m_entry = std::prev(sessions.end());
            session->m_listed = true;
        }
    } catch (...) {
        // No memory for this connection: it is refused, nothing else.
        if (descriptor >= 0)
            refuse_connection(descriptor);
    }
    if (victim)
        Session::evict(std::move(victim));
    if (session)
        Session::start_on_strand(std::move(session));
}

void ServerCore::accept_loop()
{
    int current = listener;
    while (!stopping()) {
        pollfd fds[2] = { { current, POLLIN, 0 }, { wake, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::this_thread::sleep_for(accept_pause);
            continue;
        }
        if (fds[1].revents != 0 || stopping())
            break;
        int descriptor = ::accept4(current, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor >= 0) {
            try {
                admit(descriptor);
            } catch (...) {
            }
            continue;
        }
        switch (accept_error(errno)) {
        case AcceptError::Again:
            continue;
        case AcceptError::OutOfRoom: {
            // Room is made by closing the peer furthest behind; accepting waits a moment meanwhile.
            try {
                if (auto victim = take_victim())
                    Session::evict(std::move(victim));
            } catch (...) {
            }
            std::this_thread::sleep_for(accept_pause);
            continue;
        }
        case AcceptError::Broken:
            break;
        }
        // The listener itself broke: it is opened anew on the same port.
        try {
            log_warn(log_target::http, "HTTP 监听中断，重新监听", { field("port", port), field("error", os_error_text(errno)) });
        } catch (...) {
        }
        while (!stopping()) {
            std::this_thread::sleep_for(relisten_pause);
            std::lock_guard lock(mutex);
            ::close(listener);
            listener = -1;
            if (open_listener(port).ok())
                break;
        }
        current = listener;
    }
}

Result<void> ServerCore::open_listener(uint16_t wanted)
{
    // Close-on-exec: the application restarts itself by exec, and an inherited
    // listener would keep the port taken. SO_REUSEADDR lets the restarted
    // program bind while old connections linger in TIME_WAIT; SO_REUSEPORT is
    // left out, since it would let a second program bind the same port beside
    // this one.
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return fail(os_error_text(errno));
    int yes = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(wanted);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(descriptor, SOMAXCONN) != 0
        || ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        int error = errno;
        ::close(descriptor);
        return fail(os_error_text(error));
    }
    listener = descriptor;
    port = ntohs(address.sin_port);
    return {};
}

ServerCore::~ServerCore()
{
    if (listener >= 0)
        ::close(listener);
    if (wake >= 0)
        ::close(wake);
}

void ServerCore::stop()
{
    m_stopping = true;
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake, &one, sizeof(one));
    {
        std::lock_guard lock(mutex);
        if (sessions.empty())
            work.reset();
    }
    std::vector<std::shared_ptr<Session>> idle;
    {
        std::lock_guard lock(mutex);
        for (auto* session : sessions) {
            if (session->phase() == Phase::Idle || session->phase() == Phase::Head) {
                if (auto strong = session->weak_from_this().lock())
                    idle.push_back(std::move(strong));
            }
        }
    }
    for (auto& session : idle)
        Session::evict(std::move(session));
}

} // namespace kelpa

namespace kelpa {

Result<std::shared_ptr<AnswerFile>> AnswerFile::open(const std::string& path)
{
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return fail(os_error_text(errno));
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(descriptor);
        return fail(os_error_text(error));
    }
    return std::shared_ptr<AnswerFile>(new AnswerFile(descriptor, static_cast<uint64_t>(info.st_size)));
}

AnswerFile::~AnswerFile()
{
    ::close(m_descriptor);
}

MemoryBody::MemoryBody(size_t limit, HttpAnswer too_long, std::optional<uint64_t> declared)
    : m_limit(limit)
    , m_too_long(std::move(too_long))
{
    // Reserved once, so that a body does not pass through copies twice its size.
    if (declared && *declared <= limit)
        m_bytes.reserve(static_cast<size_t>(*declared));
}

std::optional<HttpAnswer> MemoryBody::write(std::string_view piece)
{
    if (piece.size() > m_limit - m_bytes.size())
        return m_too_long;
    m_bytes.append(piece);
    return std::nullopt;
}

HttpServer::HttpServer(std::shared_ptr<ServerCore> core)
    : m_core(std::move(core))
{
}

HttpServer::~HttpServer()
{
    stop();
    // A server that never served still has to let its connections go.
    std::unique_lock lock(m_core->mutex);
    if (!m_core->serving)
        return;
    m_core->ended.wait(lock, [this] { return !m_core->serving; });
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(uint16_t port, ConnectionLimits limits, RequestDecider decider)
{
    auto core = std::make_shared<ServerCore>(limits, std::move(decider));
    core->wake = ::eventfd(0, EFD_CLOEXEC);
    if (core->wake < 0)
        return fail(os_error_text(errno));
    TRY_VOID(core->open_listener(port));
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(core)));
}

uint16_t HttpServer::port() const
{
    return m_core->port;
}

void HttpServer::serve()
{
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->stopped || m_core->serving)
            return;
        m_core->serving = true;
    }
    std::thread accepting([core = m_core] { core->accept_loop(); });
    // A handler that fails (no memory for a connection's buffer) ends its
    // connection only: what it held is released, and the loop goes on.
    auto run = [core = m_core] {
        while (true) {
            try {
                core->ioc.run();
                return;
            } catch (...) {
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < io_threads(); ++i) {
        try {
            threads.emplace_back(run);
        } catch (...) {
            break;
        }
    }
    run();
    for (auto& thread : threads)
        thread.join();
    accepting.join();
    std::lock_guard lock(m_core->mutex);
    m_core->serving = false;
    m_core->ended.notify_all();
}

void HttpServer::stop()
{
    bool serving;
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->stopped)
            return;
        m_core->stopped = true;
        serving = m_core->serving;
    }
    if (serving) {
        m_core->stop();
        return;
    }
    // Nothing serves: the listener closes here and now.
    std::lock_guard lock(m_core->mutex);
    ::close(m_core->listener);
    m_core->listener = -1;
}

size_t HttpServer::open_connections() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->sessions.size();
}

size_t HttpServer::connection_cap() const
{
    return m_core->cap();
}

} // namespace kelpa
