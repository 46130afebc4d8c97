// How a trace payload is generated: a seeded random generator drives a
// small JSON text writer that writes the payload the way the extension
// does (keys in its order, slashes unescaped, class names with escaped
// backslashes). A full trace writes the child spans first, advancing a
// clock, so that the root span written before them can cover their whole
// duration; a measurement-only message is the root span alone.
#include "tracegen.h"

#include <array>
#include <cstdio>
#include <random>
#include <string_view>

namespace gl::tracegen {

namespace {

class Json {
 public:
  std::string Out;

  void raw(std::string_view s) { Out += s; }
  void str(std::string_view s) {
    Out += '"';
    for (char c : s) {
      unsigned char u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        Out += '\\';
        Out += c;
      } else if (u < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
        Out += buf;
      } else {
        Out += c;
      }
    }
    Out += '"';
  }
  void key(std::string_view k) {
    comma();
    str(k);
    Out += ':';
    first_ = false;
  }
  void num(uint64_t v) { Out += std::to_string(v); }
  void kv(std::string_view k, std::string_view v) {
    key(k);
    str(v);
  }
  void kn(std::string_view k, uint64_t v) {
    key(k);
    num(v);
  }
  void open(char c) {
    Out += c;
    first_ = true;
  }
  void close(char c) {
    Out += c;
    first_ = false;
  }
  void element() { comma(), first_ = false; }

 private:
  void comma() {
    if (!first_) Out += ',';
  }
  bool first_ = true;
};

class Generator {
 public:
  explicit Generator(const Options& o) : o_(o), rng_(o.Seed) {}

  std::string full();
  std::string measurementOnly();

 private:
  uint64_t between(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_); }
  template <size_t N>
  std::string_view pick(const std::array<std::string_view, N>& from) {
    return from[between(0, N - 1)];
  }
  std::string hex(size_t digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < digits; ++i) s += kHex[between(0, 15)];
    return s;
  }

  void rootSpan(Json& j, uint64_t duration, bool withCallgraph);
  void childSpan(Json& j, size_t index, uint64_t& clock);
  void errorSpan(Json& j, uint64_t ts);
  void spanHead(Json& j, std::string_view name, uint64_t ts, uint64_t d, uint32_t layer);
  void stack(Json& j, size_t frames);
  void events(Json& j, size_t count, uint64_t ts);
  std::string sql();

  Options o_;
  std::mt19937 rng_;
  std::string traceId_;
  std::string rootId_;
  uint64_t memory_ = 2 * 1024 * 1024;
};

constexpr std::array<std::string_view, 8> kTables = {"products",  "categories", "orders",     "order_items",
                                                     "customers", "carts",      "cart_items", "prices"};
constexpr std::array<std::string_view, 6> kUrls = {"https://api.payment-provider.example/v2/charges",
                                                   "https://search.internal:9200/products/_search",
                                                   "http://10.0.0.5:81/stock/check",
                                                   "https://maps.example.com/api/geocode/json",
                                                   "https://api.mailer.example/v3/send",
                                                   "http://inventory.svc.cluster.local/items"};
constexpr std::array<std::string_view, 6> kTemplates = {
    "@Storefront/page/product-detail/index.html.twig",  "@Storefront/layout/header/header.html.twig",
    "@Storefront/component/product/card/box.html.twig", "@Storefront/layout/footer/footer.html.twig",
    "@Storefront/page/checkout/cart/index.html.twig",   "base.html.twig"};
constexpr std::array<std::string_view, 6> kFunctions = {"handle", "resolve", "dispatch", "load", "render", "build"};
constexpr std::array<std::string_view, 6> kClasses = {"App\\Controller\\ProductController",
                                                      "App\\Service\\PriceCalculator",
                                                      "App\\Repository\\ProductRepository",
                                                      "Symfony\\Component\\HttpKernel\\HttpKernel",
                                                      "Symfony\\Component\\EventDispatcher\\EventDispatcher",
                                                      "Doctrine\\ORM\\UnitOfWork"};
constexpr std::array<std::string_view, 5> kFiles = {
    "/var/www/shop/src/Controller/ProductController.php", "/var/www/shop/src/Service/PriceCalculator.php",
    "/var/www/shop/vendor/doctrine/dbal/src/Connection.php", "/var/www/shop/vendor/symfony/http-kernel/HttpKernel.php",
    "/var/www/shop/src/Repository/ProductRepository.php"};
constexpr std::array<std::string_view, 4> kCacheKeys = {"product:", "session:", "price-list:", "category-tree:"};

std::string Generator::sql() {
  std::string_view table = pick(kTables);
  switch (between(0, 4)) {
    case 0:
      return "SELECT p.id, p.name, p.price, p.stock, p.created_at FROM " + std::string(table) +
             " p INNER JOIN categories c ON c.id = p.category_id WHERE c.slug = 'shoes-" +
             std::to_string(between(1, 99)) + "' AND p.active = 1 ORDER BY p.created_at DESC LIMIT 24";
    case 1:
      return "SELECT * FROM " + std::string(table) + " WHERE id = " + std::to_string(between(1, 100000));
    case 2:
      return "UPDATE " + std::string(table) +
             " SET updated_at = NOW(), version = version + 1 WHERE id = " + std::to_string(between(1, 100000)) +
             " AND version = " + std::to_string(between(1, 9));
    case 3:
      return "INSERT INTO " + std::string(table) + " (customer_id, product_id, quantity, price) VALUES (" +
             std::to_string(between(1, 5000)) + ", " + std::to_string(between(1, 5000)) + ", " +
             std::to_string(between(1, 5)) + ", 19.99)";
    default:
      return "SELECT COUNT(*) AS cnt FROM " + std::string(table) +
             " WHERE customer_id = ? AND status IN ('open', 'paid')";
  }
}

void Generator::spanHead(Json& j, std::string_view name, uint64_t ts, uint64_t d, uint32_t layer) {
  uint64_t growth = between(0, 64 * 1024);
  j.kv("s", hex(16));
  j.kv("t", traceId_);
  j.kv("p", rootId_);
  j.kn("ts", ts);
  j.kn("d", d);
  j.kn("ms", memory_);
  j.kn("mc", growth);
  j.kv("n", name);
  j.kn("l", layer);
  memory_ += growth / 4;
}

void Generator::stack(Json& j, size_t frames) {
  j.key("stack");
  j.open('[');
  for (size_t i = 0; i < frames; ++i) {
    j.element();
    j.open('{');
    j.kv("function", pick(kFunctions));
    j.kv("class", pick(kClasses));
    j.kv("file", pick(kFiles));
    j.kn("line", between(10, 900));
    j.kv("type", "->");
    j.close('}');
  }
  j.close(']');
}

void Generator::events(Json& j, size_t count, uint64_t ts) {
  static constexpr std::array<std::string_view, 4> kEvents = {"kernel.request", "kernel.controller", "kernel.response",
                                                              "kernel.terminate"};
  j.key("e");
  j.open('[');
  for (size_t i = 0; i < count; ++i) {
    j.element();
    j.open('{');
    j.kv("v", pick(kEvents));
    j.kn("t", ts + i * 50);
    j.kn("d", between(5, 400));
    j.kn("ms", memory_);
    j.kn("mc", between(0, 4096));
    j.kn("c", between(1, 4));
    j.close('}');
  }
  j.close(']');
}

void Generator::errorSpan(Json& j, uint64_t ts) {
  struct Kind {
    std::string_view Type, Message, Level;
    bool TextTrace;
  };
  static constexpr std::array<Kind, 6> kErrors = {{
      {"RuntimeException", "Payment failed for order 4711", "1", true},
      {"Error", "Uncaught TypeError: App\\Service\\PriceCalculator::calculate(): Argument #1 must be of type int", "1",
       false},
      {"Warning", "Undefined array key \"id\"", "2", false},
      {"PDOException", "SQLSTATE[HY000] [1045] Access denied for user 'shop'@'10.0.0.5' (using password: YES)", "1",
       false},
      {"Doctrine\\DBAL\\Exception\\UniqueConstraintViolationException",
       "An exception occurred while executing 'INSERT INTO customers (email) VALUES (?)' with params "
       "[\"jane.doe@example.com\"]:\n\nSQLSTATE[23000]: Integrity constraint violation: 1062 Duplicate entry "
       "'jane.doe@example.com' for key 'email'",
       "1", true},
      {"GuzzleHttp\\Exception\\ConnectException",
       "cURL error 7: Failed to connect to https://shop:s3cr3t@payment.example/v1/charges", "1", false},
  }};
  const Kind& k = kErrors[between(0, kErrors.size() - 1)];
  spanHead(j, "php.error", ts, 0, 0);
  uint64_t count = between(0, 3);
  if (count > 0) j.kn("ec", count);
  if (!k.TextTrace) stack(j, between(1, 3));
  j.key("a");
  j.open('{');
  j.kv("error.type", k.Type);
  j.kv("error.msg", k.Message);
  j.kv("error.level", k.Level);
  j.kv("error.file", pick(kFiles));
  j.kv("error.line", std::to_string(between(10, 900)));
  if (k.TextTrace) {
    j.kv("error.trace", std::string("#0 ") + std::string(pick(kFiles)) + "(" + std::to_string(between(10, 900)) +
                            "): App\\Service\\PaymentService->charge(Object(App\\Entity\\Order), 19.99)\n#1 {main}");
  }
  j.close('}');
}

void Generator::childSpan(Json& j, size_t index, uint64_t& clock) {
  uint64_t d = between(50, 4000);
  uint64_t ts = clock;
  clock += d + between(10, 300);
  if (o_.Errors && index > 1 && between(0, 24) == 0) {
    j.element();
    j.open('{');
    errorSpan(j, ts);
    j.close('}');
    return;
  }
  uint64_t kind = index == 1 ? 100 : between(0, 99);
  j.element();
  j.open('{');
  if (kind < 30) {
    spanHead(j, "pdo", ts, d, 0);
    if (between(0, 5) == 0)
      j.raw(",\"b\":{\"s\":" + std::to_string(between(2, 12)) + ",\"d\":" + std::to_string(d * 3) + "}");
    if (between(0, 1) == 0) stack(j, between(1, 3));
    j.key("a");
    j.open('{');
    j.kv("pdo.stmt", sql());
    j.kv("pdo.driver", "mysql");
    if (between(0, 19) == 0) j.kv("sql.slow", "1");
    j.close('}');
  } else if (kind < 35) {
    spanHead(j, "mysqli", ts, d, 0);
    stack(j, 1);
    j.key("a");
    j.open('{');
    j.kv("mysqli.stmt", sql());
    j.close('}');
  } else if (kind < 55) {
    spanHead(j, between(0, 3) == 0 ? "predis" : "redis", ts, d / 8, 0);
    j.key("a");
    j.open('{');
    j.kv("redis.cmd", between(0, 1) ? "GET" : "SET");
    j.kv("redis.key", std::string(pick(kCacheKeys)) + std::to_string(between(1, 99999)));
    j.close('}');
  } else if (kind < 63) {
    spanHead(j, "memcache", ts, d / 10, 0);
    j.raw(",\"b\":{\"s\":" + std::to_string(between(2, 30)) + ",\"d\":" + std::to_string(d) + "}");
  } else if (kind < 70) {
    spanHead(j, "http", ts, d * 20, 0);
    j.key("a");
    j.open('{');
    j.kv("http.method", between(0, 2) ? "GET" : "POST");
    j.kv("http.url", std::string(pick(kUrls)) + "?id=" + std::to_string(between(1, 9999)));
    j.kv("http.status", between(0, 9) ? "200" : "503");
    j.kv("net.in", std::to_string(between(200, 90000)));
    j.kv("net.out", std::to_string(between(100, 2000)));
    j.kv("curl.namelookup", std::to_string(between(10, 900)));
    j.kv("curl.connect", std::to_string(between(100, 3000)));
    j.kv("curl.starttransfer", std::to_string(between(1000, 40000)));
    j.close('}');
  } else if (kind < 80) {
    spanHead(j, "twig", ts, d * 2, 0);
    if (between(0, 2) == 0) events(j, between(1, 3), ts);
    j.key("a");
    j.open('{');
    j.kv("template", pick(kTemplates));
    j.close('}');
  } else if (kind < 96) {
    spanHead(j, "fn", ts, d, 0);
    if (between(0, 3) == 0) events(j, 1, ts);
    j.key("a");
    j.open('{');
    j.kv("fn.class", pick(kClasses));
    j.kv("fn.name", pick(kFunctions));
    j.close('}');
  } else if (kind < 100) {
    spanHead(j, "custom", ts, d, 0);
    j.key("a");
    j.open('{');
    j.kv("custom_type", "event");
    j.kv("title", "checkout.cart.loaded");
    j.close('}');
  } else {
    spanHead(j, "session", ts, d, 0);
    j.key("a");
    j.open('{');
    j.kv("session.save_handler", "redis");
    j.close('}');
  }
  j.close('}');
}

void Generator::rootSpan(Json& j, uint64_t duration, bool withCallgraph) {
  j.element();
  j.open('{');
  j.kv("s", rootId_);
  j.kv("t", traceId_);
  j.kn("ts", 0);
  j.kn("d", duration);
  j.kn("ms", memory_);
  j.kn("mc", between(1, 8) * 1024 * 1024);
  j.kv("n", "php");
  j.kn("l", 3);
  if (withCallgraph) {
    static constexpr std::array<std::string_view, 10> kCallers = {
        "main()",
        "Symfony\\Component\\HttpKernel\\HttpKernel::handle",
        "App\\Controller\\ProductController::show",
        "App\\Service\\PriceCalculator::calculate",
        "Doctrine\\DBAL\\Connection::executeQuery",
        "Twig\\Environment::render",
        "Predis\\Client::get",
        "App\\Repository\\ProductRepository::find",
        "Symfony\\Component\\EventDispatcher\\EventDispatcher::dispatch",
        "GuzzleHttp\\Client::request"};
    j.key("data");
    j.open('{');
    for (size_t i = 0; i < 30; ++i) {
      std::string edge = std::string(kCallers[i % kCallers.size()]) + "==>" +
                         std::string(kCallers[(i * 7 + 3) % kCallers.size()]) +
                         (i >= 10 ? "@" + std::to_string(i / 10) : "");
      j.key(edge);
      j.open('{');
      j.kn("ct", between(1, 40));
      j.kn("wt", between(10, duration));
      if (i % 3 == 0) j.kn("pmu", between(1000, 900000));
      j.close('}');
    }
    j.close('}');
  }
  j.key("a");
  j.open('{');
  j.kv("gl.key", o_.ApiKey);
  j.kv("gl.s", o_.Service);
  j.kv("gl.web", "1");
  j.kv("gl.rt", "w");
  j.kv("gl.tx", o_.Transaction);
  j.kv("http.method", "GET");
  j.kv("http.url", "/detail/" + hex(32) + "?utm_source=newsletter&page=" + std::to_string(between(1, 9)));
  j.kv("http.host", "shop.example.com");
  j.kv("http.status", "200");
  j.kv("php.sapi", "fpm-fcgi");
  j.kv("php.version", "8.2.12");
  j.kv("php.memory", std::to_string(memory_));
  j.kv("fpm.args", "php-fpm: pool www");
  j.kv("php.script", "/var/www/shop/public/index.php");
  j.kv("user_agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36");
  j.kv("gl.tags", "uncached,guest");
  j.kv("ext.version", "1.9.2");
  j.kv("m.sql", std::to_string(between(1000, 90000)));
  j.kv("m.rdbms", std::to_string(between(1000, 90000)));
  j.kv("m.redis", std::to_string(between(100, 9000)));
  j.kv("m.http", std::to_string(between(1000, 90000)));
  j.kv("m.fio", std::to_string(between(10, 900)));
  if (withCallgraph) j.kv("mode", "2");
  j.close('}');
  j.close('}');
}

std::string Generator::full() {
  traceId_ = hex(32);
  rootId_ = hex(16);
  Json j;
  j.open('[');
  uint64_t clock = between(200, 2000);
  // Children first: the root's duration covers them all.
  Json children;
  for (int i = 1; i < o_.Spans; ++i) childSpan(children, static_cast<size_t>(i), clock);
  rootSpan(j, clock + between(500, 5000), true);
  if (!children.Out.empty()) {
    j.raw(",");
    j.raw(children.Out);
  }
  j.close(']');
  return j.Out;
}

std::string Generator::measurementOnly() {
  traceId_ = hex(32);
  rootId_ = hex(16);
  Json j;
  j.open('[');
  rootSpan(j, between(5000, 900000), false);
  j.close(']');
  return j.Out;
}

}  // namespace

std::string realisticTrace(const Options& options) { return Generator(options).full(); }

std::string measurementOnlyTrace(const Options& options) { return Generator(options).measurementOnly(); }

std::string envelope(const std::string& payload) { return envelope("t2", payload); }

std::string envelope(std::string_view type, const std::string& payload) {
  return "{\"type\":\"" + std::string(type) + "\",\"payload\":" + payload + "}";
}

namespace {

constexpr std::array<std::string_view, 20> kServices = {
    "shop",    "api",       "checkout", "search",   "admin",   "cms",      "accounts", "payments", "inventory", "mailer",
    "reports", "wishlists", "reviews",  "shipping", "pricing", "importer", "media",    "graphql",  "backoffice", "partner"};
constexpr std::array<std::string_view, 16> kControllers = {
    "Product", "Category", "Cart",    "Checkout", "Account",  "Order",   "Search", "Review",
    "Wishlist", "Address", "Payment", "Shipping", "Newsletter", "Coupon", "Invoice", "Media"};
constexpr std::array<std::string_view, 8> kActions = {"show", "list", "add", "update", "remove", "finish", "export",
                                                      "index"};
constexpr std::array<std::string_view, 6> kCommands = {"app:import-products", "app:send-newsletter",
                                                       "messenger:consume", "cache:warmup",
                                                       "app:recalculate-prices", "app:cleanup-carts"};

// Transaction `t` of a service: mostly controller actions, every tenth a
// console command (numbered beyond the few base names).
std::string transactionName(uint32_t t) {
  if (t % 10 == 9) {
    uint32_t c = t / 10;
    std::string name(kCommands[c % kCommands.size()]);
    if (c >= kCommands.size()) name += "-" + std::to_string(c / kCommands.size());
    return name;
  }
  uint32_t a = t % kActions.size(), k = (t / kActions.size()) % kControllers.size();
  std::string name = "App\\Controller\\" + std::string(kControllers[k]) + "Controller::" + std::string(kActions[a]);
  if (uint32_t round = t / (kActions.size() * kControllers.size())) name += std::to_string(round + 1);
  return name;
}

}  // namespace

Options variedOptions(uint32_t n, int services, int transactions, int apps) {
  Options o;
  o.Seed = n + 1;
  std::mt19937 rng(n * 2654435761u + 17);
  auto below = [&](int k) { return static_cast<uint32_t>(k > 1 ? std::uniform_int_distribution<int>(0, k - 1)(rng) : 0); };
  uint32_t s = below(services), t = below(transactions), a = below(apps);
  o.Service = std::string(kServices[s % kServices.size()]);
  if (s >= kServices.size()) o.Service += "-" + std::to_string(s / kServices.size());
  o.Transaction = transactionName(t);
  if (a > 0) {
    // Another application: the same key shape, the last digits numbered.
    std::string digits = std::to_string(a);
    o.ApiKey.replace(o.ApiKey.size() - digits.size(), digits.size(), digits);
  }
  o.Errors = true;
  return o;
}

std::string phpDescription(const Options& o) {
  bool cli = o.Transaction.find("::") == std::string::npos;
  Json j;
  j.open('{');
  j.kv("Service", o.Service);
  j.kv("api_key", o.ApiKey);
  j.kv("sapi", cli ? "cli" : "fpm-fcgi");
  j.kv("fpm_args", cli ? "" : "php-fpm: pool " + o.Service);
  j.kn("pid", 1000 + o.Seed % 30000);
  j.kn("ppid", 900);
  j.key("extensions");
  j.open('{');
  for (auto [name, version] : std::array<std::pair<std::string_view, std::string_view>, 9>{
           {{"php", "8.2"}, {"core", "8.2.12"}, {"date", "8.2.12"}, {"json", "8.2.12"}, {"pdo", "8.2.12"},
            {"pdo_mysql", "8.2.12"}, {"redis", "5.3.7"}, {"zend opcache", "8.2.12"}, {"gloamery", "1.9.2"}}})
    j.kv(name, version);
  j.close('}');
  j.key("gloamery");
  j.open('{');
  j.key("dynamic_tracepoints");
  j.open('{');
  j.kn("web", 1);
  j.kn("cli", 0);
  j.kn("interval", 60);
  j.close('}');
  j.kn("enable_cli", 1);
  j.kn("log_segfaults", 0);
  j.kn("slow_sql", 1);
  j.kn("deprecations", 1);
  j.kn("warnings", 1);
  j.kn("notices", 0);
  j.kv("collect", "basic");
  j.kv("monitor", "full");
  j.kn("sample_rate", 30);
  j.close('}');
  j.key("ini_diff");
  j.open('{');
  j.kv("memory_limit", "512M");
  j.kv("max_execution_time", "60");
  j.close('}');
  j.key("php");
  j.open('{');
  j.kn("opcache.enable", 1);
  j.kn("opcache.memory_consumption", 256);
  j.kn("opcache.max_accelerated_files", 20000);
  j.kn("opcache.interned_strings_buffer", 16);
  j.kv("date.timezone", "Europe/Berlin");
  j.kn("memory_limit", 536870912);
  j.kn("max_execution_time", cli ? 0 : 60);
  j.kn("default_socket_timeout", 60);
  j.kn("display_errors", 0);
  j.kv("realpath_cache_size_str", "4096K");
  j.kn("open_basedir", 0);
  j.close('}');
  j.key("runtime");
  j.open('{');
  j.kn("realpath_cache.size", 1200000);
  j.kn("opcache.disabled", 0);
  j.kn("opcache.cache_full", 0);
  j.kn("opcache.used_memory", 120000000);
  j.kn("opcache.free_memory", 148000000);
  j.kn("opcache.wasted_memory", 500000);
  j.kn("opcache.num_cached_keys", 9000);
  j.kn("opcache.max_cached_keys", 32531);
  j.kn("opcache.last_restart_time", 0);
  j.kn("opcache.oom_restarts", 0);
  j.kn("opcache.manual_restarts", 0);
  j.close('}');
  j.key("is_web_request");
  j.raw(cli ? "false" : "true");
  j.kv("request_type", cli ? "c" : "w");
  j.close('}');
  return j.Out;
}

std::string tracepointQuery(const Options& o) {
  Json j;
  j.open('{');
  j.kv("ApiKey", o.ApiKey);
  j.kv("sapi", o.Transaction.find("::") == std::string::npos ? "cli" : "fpm-fcgi");
  j.close('}');
  return j.Out;
}

}  // namespace gl::tracegen
