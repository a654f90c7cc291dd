#include "http/response_writer.hpp"

#include <boost/beast/http/status.hpp>

namespace tarvic::http {
namespace {

// Field values go out without surrounding blanks or tabs.
std::string_view Trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(Trimmed(value));
  out.append("\r\n");
}

void AppendNumber(std::string& out, std::size_t n) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  out.append(p, static_cast<std::size_t>(end - p));
}

}  // namespace

void AppendResponse(std::string& out, const Response& response, unsigned version, bool close, std::string_view date) {
  namespace beast_http = boost::beast::http;
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendNumber(out, response.status);
  out.push_back(' ');
  out.append(beast_http::obsolete_reason(static_cast<beast_http::status>(response.status)));
  out.append("\r\n");
  for (const auto& [name, value] : response.headers.Fields()) AppendField(out, name, value);
  if (!response.headers.Has("Date")) AppendField(out, "Date", date);
  out.append("Content-Length: ");
  AppendNumber(out, response.body.size());
  out.append("\r\n");
  // HTTP/1.1 keeps a connection unless told, HTTP/1.0 closes it unless told.
  if (version == 10 && !close) out.append("Connection: keep-alive\r\n");
  if (version != 10 && close) out.append("Connection: close\r\n");
  out.append("\r\n");
  out.append(response.body);
}

}  // namespace tarvic::http
