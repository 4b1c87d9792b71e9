/*
 * Reads another process's X11 windows and web pages from outside that process. The X11 half keeps
 * one xcb connection inside X11Display and answers each query with blocking round trips. Those
 * queries intern atoms, read raw properties and decode them as 32-bit words into X11Window fields,
 * capture a window's pixels, or send a WM_DELETE_WINDOW client message. The inspector half first
 * scrapes the remote inspector's HTTP target list. It then opens a WebSocket to one target's
 * socket path, waits for the page target to be announced, and relays Runtime.evaluate through
 * Target.sendMessageToTarget, matching answers by id. inspect_page and evaluate_until_value wrap
 * these steps in poll_until retries.
 */
#include "outside_view.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <regex>

#include "free_port.h"

namespace reelvane::webview::testing {

int free_loopback_port() { return testing_support::free_loopback_port(); }

// ---- X11 ----

namespace {

// Interns `name` with only_if_exists set to 0, so the server creates the atom if it is new. A
// failed request yields XCB_ATOM_NONE. Each call is one blocking round trip to the server.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    // free accepts the null reply of a failed request, so there is no branch here.
    free(reply);
    return atom;
}

// The raw value of a property; nothing when absent.
std::optional<std::string> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name) {
    // Reads at most 1 << 16 32-bit units (256 KiB) of any type from offset 0; a longer value comes
    // back cut at that length.
    auto* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16), nullptr);
    if (!reply) return std::nullopt;
    std::optional<std::string> value;
    // A reply type of None means the window has no such property, which yields nothing. A property
    // that is present but empty yields an empty string instead.
    if (reply->type != XCB_ATOM_NONE) {
        int bytes = xcb_get_property_value_length(reply);
        value = std::string(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<std::size_t>(bytes));
    }
    free(reply);
    return value;
}

// Reinterprets the bytes as host-order 32-bit words and drops any tail shorter than four bytes: 10
// bytes give 2 words.
std::vector<std::uint32_t> as_words(const std::string& raw) {
    std::vector<std::uint32_t> words(raw.size() / 4);
    std::memcpy(words.data(), raw.data(), words.size() * 4);
    return words;
}

}  // namespace

std::expected<std::unique_ptr<X11Display>, std::string> X11Display::open() {
    int screen_number = 0;
    // Given nullptr, xcb_connect takes the display and screen from $DISPLAY. It returns a
    // connection object even on failure, so that object is disconnected before the error is
    // returned.
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return std::unexpected("cannot connect to the X display");
    }
    auto iter = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps the roots iterator forward to the screen named in $DISPLAY, so root_ is that screen's
    // root window.
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&iter);
    // The constructor is private, so the unique_ptr is built from a plain new rather than
    // make_unique.
    return std::unique_ptr<X11Display>(new X11Display(c, iter.data->root));
}

X11Display::~X11Display() { xcb_disconnect(static_cast<xcb_connection_t*>(connection_)); }

// The ClientMessage has type WM_PROTOCOLS, with WM_DELETE_WINDOW and a timestamp as its first two
// 32-bit items; this is the layout a window manager uses for a close request.
void X11Display::request_close(std::uint32_t window) {
    auto* c = static_cast<xcb_connection_t*>(connection_);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = intern(c, "WM_PROTOCOLS");
    event.data.data32[0] = intern(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // An empty event mask sends the event to the client that created the window rather than to
    // listeners. xcb_flush pushes the request out at once, because no reply is awaited that would
    // flush it.
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

std::optional<X11Image> X11Display::capture(std::uint32_t window) {
    auto* c = static_cast<xcb_connection_t*>(connection_);
    // The window's own size and depth decide how much to fetch and how to decode it.
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!geometry) return std::nullopt;
    X11Image image{geometry->width, geometry->height, {}};
    std::uint8_t depth = geometry->depth;
    free(geometry);
    auto* reply = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(image.width),
                      static_cast<std::uint16_t>(image.height), ~0u),
        nullptr);
    if (!reply) return std::nullopt;
    // 24- and 32-bit visuals store one little-endian 32-bit word per pixel.
    std::size_t count = static_cast<std::size_t>(image.width) * image.height;
    // The length check guards the reading of 4 bytes per pixel. Other depths or short data leave
    // pixels empty, and the function then returns nothing.
    if ((depth == 24 || depth == 32) && static_cast<std::size_t>(xcb_get_image_data_length(reply)) >= count * 4) {
        const std::uint8_t* data = xcb_get_image_data(reply);
        image.pixels.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            image.pixels[i] = data[4 * i] | (data[4 * i + 1] << 8) | (data[4 * i + 2] << 16);
    }
    free(reply);
    if (image.pixels.empty()) return std::nullopt;
    return image;
}

std::vector<X11Window> X11Display::windows() {
    auto* c = static_cast<xcb_connection_t*>(connection_);
    // All seven atoms are interned again on every call, each one a round trip.
    xcb_atom_t role = intern(c, "WM_WINDOW_ROLE"), motif = intern(c, "_MOTIF_WM_HINTS"),
               net_name = intern(c, "_NET_WM_NAME"), net_pid = intern(c, "_NET_WM_PID"),
               state = intern(c, "_NET_WM_STATE"), max_v = intern(c, "_NET_WM_STATE_MAXIMIZED_VERT"),
               max_h = intern(c, "_NET_WM_STATE_MAXIMIZED_HORZ");

    std::vector<X11Window> windows;
    // Only direct children of the root window are examined.
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root_), nullptr);
    if (!tree) return windows;
    xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_window_t id = children[i];
        auto role_text = property(c, id, role);
        // Windows without WM_WINDOW_ROLE are skipped entirely and never appear in the result.
        if (!role_text) continue;
        X11Window window;
        window.id = id;
        // Going through c_str() cuts the role at its first NUL byte.
        window.role = role_text->c_str();
        if (auto pid = property(c, id, net_pid)) {
            auto words = as_words(*pid);
            // _NET_WM_PID holds one CARDINAL; an empty or short value leaves pid at 0.
            if (!words.empty()) window.pid = words[0];
        }
        // value_or's argument is evaluated first, so WM_NAME is read even when _NET_WM_NAME
        // exists. When both are absent the title is empty.
        window.title = property(c, id, net_name).value_or(property(c, id, XCB_ATOM_WM_NAME).value_or(""));
        if (auto hints = property(c, id, motif)) {
            // Word 2 is the decorations field. decorated stays nothing unless the flags word has
            // that bit set, and any nonzero decorations value counts as true.
            auto words = as_words(*hints);
            // flags bit 1: the decorations field is set.
            if (words.size() >= 3 && (words[0] & 2)) window.decorated = words[2] != 0;
        }
        if (auto size = property(c, id, XCB_ATOM_WM_NORMAL_HINTS)) {
            auto words = as_words(*size);
            // This is the PMinSize bit of the WM_SIZE_HINTS flags. Words 5 and 6 are min_width and
            // min_height, which follow the flags and four position and size words.
            constexpr std::uint32_t kProgramMinSize = 1u << 4;
            if (words.size() >= 7 && (words[0] & kProgramMinSize))
                window.min_size = std::pair{static_cast<int>(words[5]), static_cast<int>(words[6])};
        }
        if (auto states = property(c, id, state)) {
            auto words = as_words(*states);
            // Both MAXIMIZED_VERT and MAXIMIZED_HORZ must appear; either one alone leaves the flag
            // false.
            window.maximize_requested = std::ranges::count(words, max_v) && std::ranges::count(words, max_h);
        }
        if (auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr)) {
            // Only the viewable map state counts; a mapped window whose ancestor is unmapped is
            // not viewable.
            window.mapped = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
        }
        // width and height stay 0 when the geometry request fails.
        if (auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr)) {
            window.width = geometry->width;
            window.height = geometry->height;
            free(geometry);
        }
        windows.push_back(std::move(window));
    }
    free(tree);
    return windows;
}

// ---- remote inspector ----

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Json = nlohmann::json;

std::expected<std::vector<InspectorTarget>, std::string> list_inspector_targets(int port) {
    // Plain HTTP on loopback with 2 s connection and read timeouts, so an absent inspector fails
    // quickly. Any failure or non-200 status becomes the same error.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    client.set_read_timeout(2);
    auto response = client.Get("/");
    if (!response || response->status != 200)
        return std::unexpected(fmt::format("no remote inspector on 127.0.0.1:{}", port));
    // The inspector's target list is an HTML table: name, address, then the socket path.
    static const std::regex entry(
        R"(targetname">([^<]*)</div><div class="targeturl">([^<]*)</div>.*?'(/socket/\d+/\d+/WebPage)')");
    std::vector<InspectorTarget> targets;
    // A page with no matching entries yields an empty list, not an error.
    for (std::sregex_iterator it(response->body.begin(), response->body.end(), entry), end; it != end; ++it)
        targets.push_back({(*it)[1], (*it)[2], (*it)[3]});
    return targets;
}

// Owns the io_context, the WebSocket running on it, and the id of the page target that evaluate
// addresses.
struct InspectorSession::Connection {
    net::io_context io;
    beast::websocket::stream<tcp::socket> socket{io};
    std::string page_target;

    // The next message, or nothing when none came within `timeout`.
    std::optional<Json> read(std::chrono::milliseconds timeout) {
        beast::flat_buffer buffer;
        std::optional<beast::error_code> result;
        // The handler only records the error code. The buffer and result live on this frame, so
        // the function must not return while the read is still outstanding.
        socket.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
        // restart is needed because an io_context that ran out of work stays stopped, and run_for
        // would then return at once.
        io.restart();
        io.run_for(timeout);
        if (!result) {
            // The read is still pending: end the connection's socket so the handler runs.
            beast::error_code ignored;
            socket.next_layer().cancel(ignored);
            io.restart();
            // Runs until the cancelled read's handler has fired, so nothing refers to this stack
            // frame after the return.
            io.run();
            return std::nullopt;
        }
        // Any read error, including a closed socket, ends with nothing, just as a timeout does.
        if (*result) return std::nullopt;
        // Parsed without exceptions: malformed text becomes a discarded value rather than
        // throwing.
        return Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    }
};

InspectorSession::InspectorSession(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

// Closes only the TCP socket and sends no WebSocket close frame.
InspectorSession::~InspectorSession() {
    beast::error_code ignored;
    connection_->socket.next_layer().close(ignored);
}

std::expected<std::unique_ptr<InspectorSession>, std::string> InspectorSession::open(
    int port, const InspectorTarget& target, std::chrono::milliseconds timeout) {
    auto connection = std::make_unique<Connection>();
    try {
        connection->socket.next_layer().connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        // The handshake's host string comes from the port and its request path from the listed
        // socket_path. Any exception from connecting, the handshake or the first write is turned
        // into an error string below.
        connection->socket.handshake(fmt::format("127.0.0.1:{}", port), target.socket_path);
        // The page announces its target once the client has spoken; any first message does.
        connection->socket.write(net::buffer(std::string(R"({"id":0,"method":"Target.exists"})")));
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("cannot open the inspector socket: {}", e.what()));
    }
    // One deadline covers all reads, and each read gets only the time left, so a stream of
    // unrelated messages cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = connection->read(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!message) break;
        // Messages other than a page's Target.targetCreated are read and dropped. The first page
        // target wins, and its targetId is kept for evaluate.
        if (message->value("method", "") == "Target.targetCreated") {
            auto info = (*message)["params"]["targetInfo"];
            if (info.value("type", "") == "page") {
                connection->page_target = info.value("targetId", "");
                return std::unique_ptr<InspectorSession>(new InspectorSession(std::move(connection)));
            }
        }
    }
    // Reached on timeout, on a read error, or when the connection ended before any page was
    // announced.
    return std::unexpected("the inspector announced no page target");
}

std::expected<Json, std::string> InspectorSession::evaluate(const std::string& expression,
                                                            std::chrono::milliseconds timeout) {
    // Ids start at 1 and grow by one per call, including calls that time out, so a late answer to
    // an earlier call never matches a newer id.
    int id = next_id_++;
    Json inner = {
        {"id", id}, {"method", "Runtime.evaluate"}, {"params", {{"expression", expression}, {"returnByValue", true}}}};
    // The wrapper's id is offset by 1000000: the first call sends inner id 1 inside outer id
    // 1000001. The two ids stay distinct while inner ids stay below 1000000.
    Json outer = {{"id", 1000000 + id},
                  {"method", "Target.sendMessageToTarget"},
                  {"params", {{"targetId", connection_->page_target}, {"message", inner.dump()}}}};
    try {
        connection_->socket.write(net::buffer(outer.dump()));
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("inspector write failed: {}", e.what()));
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = connection_->read(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!message) break;
        // Only replies relayed from the page target matter; the wrapper's own answer and any
        // events are skipped.
        if (message->value("method", "") != "Target.dispatchMessageFromTarget") continue;
        // The page's reply arrives as a JSON string in params.message and is parsed again.
        // Unparsable replies and replies with another id are skipped.
        auto reply = Json::parse((*message)["params"].value("message", ""), nullptr, false);
        if (!reply.is_object() || reply.value("id", 0) != id) continue;
        // A protocol error comes back as its JSON text. A thrown exception comes back as its
        // description, or "thrown" when it has none.
        if (reply.contains("error")) return std::unexpected(reply["error"].dump());
        auto& result = reply["result"];
        if (result.value("wasThrown", false)) return std::unexpected(result["result"].value("description", "thrown"));
        // A result with no value field becomes JSON null, which evaluate_until_value treats as not
        // ready yet.
        return result["result"].value("value", Json());
    }
    return std::unexpected("no answer from the inspector");
}

std::expected<std::unique_ptr<InspectorSession>, std::string> inspect_page(int port, const std::string& url,
                                                                           std::chrono::milliseconds timeout) {
    // Lists targets every 50 ms until one's url equals `url` exactly; a failed listing counts as
    // not found.
    auto target = poll_until(
        [&]() -> std::optional<InspectorTarget> {
            auto targets = list_inspector_targets(port);
            if (targets)
                for (auto& t : *targets)
                    if (t.url == url) return t;
            return std::nullopt;
        },
        timeout);
    if (!target) return std::unexpected(fmt::format("no inspectable page at {}", url));
    // The same timeout applies again to opening the session, so the whole call can take up to
    // about twice `timeout`.
    return InspectorSession::open(port, *target, timeout);
}

std::optional<nlohmann::json> evaluate_until_value(InspectorSession& session, const std::string& expression,
                                                   std::chrono::milliseconds timeout) {
    // Null results and errors are both retried. Each evaluate gets the full timeout, so one slow
    // evaluate can run past the outer deadline.
    return poll_until(
        [&]() -> std::optional<nlohmann::json> {
            auto value = session.evaluate(expression, timeout);
            if (!value || value->is_null()) return std::nullopt;
            return *value;
        },
        timeout);
}

}  // namespace reelvane::webview::testing
