/*
 * Builds an nginx configuration from chained NginxConfig calls and runs a private nginx daemon
 * with it. The config object only collects settings; the Nginx constructor passes it to startOnce,
 * up to five times through startWithRetries. An attempt makes a scratch directory, picks ports,
 * fills the document root, writes the password file, renders the configuration and launches nginx.
 * render() reads port_, tlsPorts_ and the scratch path, so these must be set before it runs.
 */
#include "nginx_server.h"

#include <unistd.h>

#include <sstream>

namespace skiff_test {

namespace {

const char kNginx[] = "/usr/sbin/nginx";
const char kEchoModule[] = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

// Resumes the search behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. With "8080" for "{{port}}" at position 0, the next search starts at 4.
// `from` must not be empty: an empty string matches at every position and the loop would not end.
void replaceAll(std::string &text, const std::string &from, const std::string &to)
{
   std::size_t pos = 0;
   while ((pos = text.find(from, pos)) != std::string::npos) {
      text.replace(pos, from.size(), to);
      pos += to.size();
   }
}

// The ready-made locations; README.md documents each one.
std::string standardLocationText()
{
   std::ostringstream out;
   // nginx treats an empty variable as false, so /redirect/302?to=/x goes to /x, while the same
   // request without `to` goes to /hello.txt.
   for (int code : {301, 302, 303, 307, 308}) {
      out << "location = /redirect/" << code << " {\n"
          << "  if ($arg_to) { return " << code << " $arg_to; }\n"
          << "  return " << code << " /hello.txt;\n"
          << "}\n";
   }
   out << "location = /chain/1 { return 302 /hello.txt; }\n";
   // Each hop points to the next lower one, so /chain/N costs N redirects: /chain/3 leads to
   // /chain/2, /chain/1 and then /hello.txt.
   for (int hop = 2; hop <= 20; ++hop) {
      out << "location = /chain/" << hop << " { return 302 /chain/" << hop - 1 << "; }\n";
   }
   // The {{...}} marks stay in the text here and are filled in at the end of render(). Many of
   // these blocks use echo directives, which nginx knows only with the echo module loaded. The
   // stall locations sleep for an hour, so a client has to end the wait itself; /stall/body
   // flushes "partial" first, so its headers and some data arrive.
   out << "location = /loop { return 302 /loop; }\n"
          "location /auth/ {\n"
          "  auth_basic \"skiff test\";\n"
          "  auth_basic_user_file {{htpasswd}};\n"
          "  echo -n \"authenticated as $remote_user\";\n"
          "}\n"
          "location /slow/ {\n"
          "  alias {{docroot}}/;\n"
          "  limit_rate $arg_rate;\n"
          "}\n"
          "location /gzip/ {\n"
          "  alias {{docroot}}/;\n"
          "  gzip on;\n"
          "  gzip_types *;\n"
          "  gzip_min_length 1;\n"
          "  gzip_http_version 1.0;\n"
          "}\n"
          "location = /stall/headers { echo_sleep 3600; }\n"
          "location = /stall/body { echo \"partial\"; echo_flush; echo_sleep 3600; }\n"
          "location = /delay { echo_sleep $skiff_delay; echo -n \"done\"; }\n"
          "location = /echo { echo_read_request_body; echo_request_body; }\n"
          "location = /sink { echo_read_request_body; echo -n \"ok $request_length\"; }\n"
          "location = /cookie/set {\n"
          "  if ($arg_name) {\n"
          "    add_header Set-Cookie \"$arg_name=$arg_value; Path=/\";\n"
          "    return 200 \"cookie set\";\n"
          "  }\n"
          "  add_header Set-Cookie \"skiff=1; Path=/\";\n"
          "  return 200 \"cookie set\";\n"
          "}\n"
          "location = /cookie/echo { return 200 \"$http_cookie\"; }\n"
          "location = /headers { echo -n $echo_client_request_headers; }\n"
          "location = /method { return 200 \"$request_method\"; }\n"
          "location = /chunked { echo -n \"chunk-1 \"; echo_flush; echo -n \"chunk-2\"; }\n"
          "location = /close { keepalive_timeout 0; return 200 \"closing\"; }\n";
   for (int code :
        {200, 201, 202, 204, 400, 401, 403, 404, 405, 409, 410, 429, 500, 501, 502, 503, 504}) {
      out << "location = /status/" << code << " { return " << code << "; }\n";
   }
   return out.str();
}

} // namespace

// --- NginxConfig --------------------------------------------------------------

NginxConfig &NginxConfig::echoModule()
{
   echo_ = true;
   return *this;
}

NginxConfig &NginxConfig::location(const std::string &block)
{
   locations_.push_back(block);
   return *this;
}

NginxConfig &NginxConfig::serverDirectives(const std::string &text)
{
   serverText_.push_back(text);
   return *this;
}

NginxConfig &NginxConfig::httpDirectives(const std::string &text)
{
   httpText_.push_back(text);
   return *this;
}

NginxConfig &NginxConfig::file(const std::string &relativePath, const std::string &content)
{
   File f;
   f.path = relativePath;
   f.content = content;
   files_.push_back(std::move(f));
   return *this;
}

NginxConfig &NginxConfig::patternFile(const std::string &relativePath, std::uint64_t size,
                                      std::uint32_t seed)
{
   File f;
   f.path = relativePath;
   f.pattern = true;
   f.size = size;
   f.seed = seed;
   files_.push_back(std::move(f));
   return *this;
}

NginxConfig &NginxConfig::tls(const std::string &certFile, const std::string &keyFile)
{
   // Every call adds one more TLS listener. Its position in this list is the index that tlsPort()
   // and tlsUrl() take.
   tls_.push_back({certFile, keyFile});
   return *this;
}

NginxConfig &NginxConfig::clientCertificates(const std::string &caFile, bool required)
{
   // An empty caFile leaves client certificates switched off, whatever `required` says, because
   // render() tests only clientCa_.
   clientCa_ = caFile;
   clientRequired_ = required;
   return *this;
}

NginxConfig &NginxConfig::http2()
{
   http2_ = true;
   return *this;
}

NginxConfig &NginxConfig::ipv6()
{
   ipv6_ = true;
   return *this;
}

NginxConfig &NginxConfig::basicAuth(const std::string &user, const std::string &password)
{
   user_ = user;
   password_ = password;
   return *this;
}

NginxConfig &NginxConfig::standardLocations()
{
   standard_ = true;
   // The standard locations contain echo directives; without the module nginx would refuse the
   // whole configuration.
   echo_ = true;
   return *this;
}

// --- Nginx ----------------------------------------------------------------------

Nginx::Nginx(const NginxConfig &config)
{
   startWithRetries(5, [&](std::string *message) { return startOnce(config, message); });
}

Nginx::~Nginx()
{
   stop();
}

void Nginx::stop()
{
   process_.stop();
}

int Nginx::tlsPort(std::size_t index) const
{
   if (index >= tlsPorts_.size()) {
      throw FixtureError("Nginx::tlsPort(" + std::to_string(index) + "): this nginx has " +
                         std::to_string(tlsPorts_.size()) + " TLS listener(s)");
   }
   return tlsPorts_[index];
}

std::string Nginx::baseUrl() const
{
   return "http://127.0.0.1:" + std::to_string(port_);
}

std::string Nginx::url(const std::string &path) const
{
   return baseUrl() + path;
}

std::string Nginx::tlsUrl(const std::string &path, std::size_t index, const std::string &host) const
{
   std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
   return "https://" + h + ":" + std::to_string(tlsPort(index)) + path;
}

void Nginx::writeFile(const std::string &relativePath, const std::string &content) const
{
   // The namespace qualifier matters: a bare writeFile would find this member again and recurse,
   // adding the document root each time.
   skiff_test::writeFile(docRoot() + "/" + relativePath, content);
}

std::string Nginx::writePatternFile(const std::string &relativePath, std::uint64_t size,
                                    std::uint32_t seed) const
{
   return skiff_test::writePatternFile(docRoot() + "/" + relativePath, size, seed);
}

std::string Nginx::render(const NginxConfig &config) const
{
   const std::string d = dir();
   std::ostringstream out;
   // load_module belongs to the main context and has to come before the events and http blocks.
   if (config.echo_) out << "load_module " << kEchoModule << ";\n";
   // A master running as root would otherwise hand its workers to an unprivileged account, which
   // may lack access to the scratch directory.
   if (::geteuid() == 0) out << "user root;\n";
   // All temp paths point into the scratch directory, since the built-in defaults may not be
   // writable for the user running the tests. The map at the end supplies /delay: ?s=3 sleeps 3
   // seconds, a missing or empty s sleeps 1.
   out << "worker_processes 2;\n"
          "worker_rlimit_nofile 16384;\n"
          "pid "
       << d
       << "/nginx.pid;\n"
          "error_log "
       << d
       << "/error.log notice;\n"
          "events { worker_connections 4096; }\n"
          "http {\n"
          "  access_log off;\n"
          "  default_type application/octet-stream;\n"
          "  types { text/plain txt; text/html html; application/json json; }\n"
          "  client_body_temp_path "
       << d
       << "/tmp/body;\n"
          "  proxy_temp_path "
       << d
       << "/tmp/proxy;\n"
          "  fastcgi_temp_path "
       << d
       << "/tmp/fastcgi;\n"
          "  uwsgi_temp_path "
       << d
       << "/tmp/uwsgi;\n"
          "  scgi_temp_path "
       << d
       << "/tmp/scgi;\n"
          "  sendfile on;\n"
          "  tcp_nodelay on;\n"
          "  keepalive_timeout 30s;\n"
          "  keepalive_requests 100000;\n"
          "  client_max_body_size 0;\n"
          "  client_body_buffer_size 1m;\n"
          "  map $arg_s $skiff_delay { \"\" 1; default $arg_s; }\n";
   // Lands in the same http block as the defaults above, where nginx rejects a second
   // keepalive_timeout or sendfile as a duplicate.
   for (const auto &text : config.httpText_) out << text << "\n";

   // Built once and pasted into the plain server and every TLS server, so all listeners offer the
   // same locations and files.
   std::ostringstream common;
   common << "    server_name localhost;\n"
          << "    root " << docRoot() << ";\n";
   for (const auto &text : config.serverText_) common << text << "\n";
   if (config.standard_) common << standardLocationText();
   for (const auto &block : config.locations_) common << block << "\n";

   out << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << ";\n";
   if (config.ipv6_) out << "    listen [::1]:" << port_ << ";\n";
   out << common.str() << "  }\n";
   for (std::size_t i = 0; i < config.tls_.size(); ++i) {
      // Only TLS listeners get http2; the plain port stays on HTTP/1.x even after http2().
      const char *h2 = config.http2_ ? " http2" : "";
      out << "  server {\n"
          << "    listen 127.0.0.1:" << tlsPorts_[i] << " ssl" << h2 << ";\n";
      if (config.ipv6_) out << "    listen [::1]:" << tlsPorts_[i] << " ssl" << h2 << ";\n";
      out << "    ssl_certificate " << config.tls_[i].cert << ";\n"
          << "    ssl_certificate_key " << config.tls_[i].key << ";\n"
          << "    ssl_protocols TLSv1.2 TLSv1.3;\n";
      if (!config.clientCa_.empty()) {
         out << "    ssl_client_certificate " << config.clientCa_ << ";\n"
             << "    ssl_verify_client " << (config.clientRequired_ ? "on" : "optional") << ";\n";
      }
      out << common.str() << "  }\n";
   }
   out << "}\n";

   // Expanded last, over the finished text, so the caller's own directives and locations can use
   // the placeholders too. Without a TLS listener {{tls_port}} becomes 0.
   std::string text = out.str();
   replaceAll(text, "{{dir}}", d);
   replaceAll(text, "{{docroot}}", docRoot());
   replaceAll(text, "{{htpasswd}}", d + "/htpasswd");
   replaceAll(text, "{{port}}", std::to_string(port_));
   replaceAll(text, "{{tls_port}}",
              tlsPorts_.empty() ? std::string("0") : std::to_string(tlsPorts_[0]));
   return text;
}

DaemonProcess::Failure Nginx::startOnce(const NginxConfig &config, std::string *message)
{
   process_.stop();
   scratch_.reset();
   scratch_ = std::make_unique<ScratchDir>("skiff-nginx");
   const std::string d = dir();
   try {
      // One plain port plus one per tls() call: with two certificates three ports are requested,
      // the first for port_ and the other two for tlsPorts_.
      std::vector<int> ports = freePorts(1 + config.tls_.size());
      port_ = ports[0];
      tlsPorts_.assign(ports.begin() + 1, ports.end());
      // nginx creates the last level of its temp paths itself, but not the parent directory.
      makeDirs(d + "/tmp");
      makeDirs(docRoot());
      if (config.standard_) writeFile("hello.txt", "Hello from nginx\n");
      for (const auto &f : config.files_) {
         if (f.pattern) {
            writePatternFile(f.path, f.size, f.seed);
         } else {
            writeFile(f.path, f.content);
         }
      }
      // Runs on every start, even when no location asks for a password, so openssl must be
      // installed for any Nginx fixture. The apr1 format is one that auth_basic_user_file accepts.
      CommandResult hash = runCommand({"openssl", "passwd", "-apr1", config.password_});
      if (hash.exitCode != 0 || hash.output.empty()) {
         throw FixtureError("openssl passwd failed: " + hash.output);
      }
      // Keeps the first line only. Without a newline find() gives npos, and substr then takes the
      // whole output.
      std::string line = hash.output.substr(0, hash.output.find('\n'));
      skiff_test::writeFile(d + "/htpasswd", config.user_ + ":" + line + "\n");
      skiff_test::writeFile(configFile(), render(config));
   } catch (const FixtureError &e) {
      // Kept so the files named in the message can be inspected. Other also stops startWithRetries
      // from trying again.
      scratch_->keep();
      *message = std::string("nginx: cannot prepare ") + d + ": " + e.what();
      return DaemonProcess::Failure::Other;
   }

   DaemonLaunch launch;
   launch.name = "nginx";
   // -e sends messages from before the configuration is read, including its syntax errors, to the
   // same error.log that is quoted on failure.
   launch.argv = {kNginx, "-p", d, "-e", d + "/error.log", "-c", configFile()};
   launch.pidFile = d + "/nginx.pid";
   launch.logFile = d + "/error.log";
   launch.launchLog = d + "/launch.log";
   launch.ports.push_back(port_);
   launch.ports.insert(launch.ports.end(), tlsPorts_.begin(), tlsPorts_.end());
   DaemonProcess::Failure failure = process_.start(launch, message);
   // After PortInUse the directory is not kept, as the next attempt replaces it together with the
   // ports.
   if (failure == DaemonProcess::Failure::Other) {
      scratch_->keep();
      *message += "(configuration: " + configFile() + "; the directory is kept)\n";
   }
   return failure;
}

} // namespace skiff_test
