<?php
// gloamery PHP client: plays the PHP extension's side of the daemon's socket
// protocol from a real PHP interpreter, so the daemon can be watched doing
// its job on one machine without a web server.
//
// It sends runtime descriptions ("php" messages) built from this
// interpreter's own settings (ini_get), opcache figures (opcache_get_status)
// and extensions (get_loaded_extensions, phpversion), and a stream of varied
// traces ("t2" messages): web requests of two FPM pools and command-line
// runs, several services and transactions, SQL, HTTP, cache, template and
// error spans, measurement-only messages and the occasional slow request.
// Each message is one connection: connect, write the JSON envelope, close.
//
//   php tools/php-client/client.php --address run/gloameryd.sock --requests 200
//   php -d opcache.enable_cli=1 tools/php-client/client.php --address 127.0.0.1:8135 --seconds 60
//
// Run it with opcache enabled for the command line (as above) to describe a
// runtime with real opcache figures.

const CLIENT_VERSION = '1.9.2';
const USAGE = <<<'TXT'
usage: php client.php --address PATH|HOST:PORT [options]
  --address A        the daemon's Unix socket path, or host:port for TCP
  --api-key K        API key of the application (default: a fixed test key)
  --requests N       stop after N requests (0: no limit; default 100)
  --seconds S        stop after S seconds (0: no limit; default 0)
  --rate R           requests per second (default 20)
  --phpinfo-every N  send the runtime descriptions again every N requests (default 50)
  --seed N           seed of the random choices (default 1)
  --quiet            print nothing but errors
  --help             this text

TXT;

function fail(string $message, int $status = 2): never {
    fwrite(STDERR, "php-client: $message\n");
    exit($status);
}

function parseOptions(array $argv): array {
    $o = ['address' => '', 'api-key' => 'glmAq3f8ZrT0kLm2Nx7PbVd4Wc1b2c3d', 'requests' => 100, 'seconds' => 0,
          'rate' => 20.0, 'phpinfo-every' => 50, 'seed' => 1, 'quiet' => false];
    for ($i = 1; $i < count($argv); $i++) {
        $arg = $argv[$i];
        if ($arg === '--help' || $arg === '-h') {
            fwrite(STDOUT, USAGE);
            exit(0);
        }
        if ($arg === '--quiet') {
            $o['quiet'] = true;
            continue;
        }
        $name = substr($arg, 2);
        $value = null;
        if (str_contains($name, '=')) {
            [$name, $value] = explode('=', $name, 2);
        }
        if (!str_starts_with($arg, '--') || !array_key_exists($name, $o) || $name === 'quiet') {
            fail("unknown option $arg\n" . USAGE);
        }
        if ($value === null) {
            if (++$i >= count($argv)) fail("option --$name needs a value");
            $value = $argv[$i];
        }
        if (in_array($name, ['requests', 'seconds', 'phpinfo-every', 'seed'], true)) {
            if (!preg_match('/^\d+$/', $value)) fail("--$name needs a whole number, not '$value'");
            $value = (int)$value;
        } elseif ($name === 'rate') {
            if (!is_numeric($value) || (float)$value <= 0) fail("--rate needs a number above 0, not '$value'");
            $value = (float)$value;
        }
        $o[$name] = $value;
    }
    if ($o['address'] === '') fail("--address is required\n" . USAGE);
    return $o;
}

// Writes one envelope on a connection of its own; false when the daemon
// cannot be reached ($error says why).
function send(string $address, string $type, $payload, ?string &$error = null): bool {
    $target = preg_match('/:[+-]?\d+$/', $address) ? "tcp://$address" : "unix://$address";
    $socket = @stream_socket_client($target, $errno, $error, 5);
    if ($socket === false) return false;
    $json = json_encode(['type' => $type, 'payload' => $payload],
                        JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_PRESERVE_ZERO_FRACTION);
    for ($written = 0; $written < strlen($json); $written += $n) {
        $n = @fwrite($socket, substr($json, $written));
        if ($n === false || $n === 0) break;
    }
    fclose($socket);
    return true;
}

// "128M" and friends in bytes, as PHP reads its shorthand sizes.
function iniBytes(string $value): int {
    $value = trim($value);
    if ($value === '' || $value === '-1') return (int)$value;
    $unit = strtolower(substr($value, -1));
    $n = (int)$value;
    return match ($unit) { 'k' => $n * 1024, 'm' => $n * 1048576, 'g' => $n * 1073741824, default => $n };
}

function iniFlag(string $name): int {
    $v = strtolower(trim((string)ini_get($name)));
    return in_array($v, ['1', 'on', 'yes', 'true', 'stdout', 'stderr'], true) ? 1 : 0;
}

// The settings that differ from PHP's built-in defaults (of a few that
// matter for monitoring).
function iniDiff(): array {
    $defaults = ['memory_limit' => '128M', 'max_execution_time' => '30', 'display_errors' => '1',
                 'error_reporting' => null, 'opcache.enable_cli' => '0', 'realpath_cache_size' => '4096K',
                 'default_socket_timeout' => '60', 'date.timezone' => ''];
    $diff = [];
    foreach ($defaults as $name => $default) {
        $value = ini_get($name);
        if ($value !== false && $value !== $default) $diff[$name] = (string)$value;
    }
    return $diff;
}

// The runtime description of one process group of this host, with this
// interpreter's settings and figures.
function description(array $o, string $service, string $sapi, string $fpmArgs, bool $web): array {
    $extensions = [];
    foreach (get_loaded_extensions() as $name) {
        $extensions[strtolower($name)] = (string)phpversion($name);
    }
    // The daemon joins a description to the process group of its traces
    // when the "php" entry has at most one dot, as the traces' version is
    // cut to major.minor.
    $extensions['php'] = PHP_MAJOR_VERSION . '.' . PHP_MINOR_VERSION;
    $extensions['gloamery'] = CLIENT_VERSION;

    $status = function_exists('opcache_get_status') ? @opcache_get_status(false) : false;
    $runtime = [
        'realpath_cache.size' => realpath_cache_size(),
        'opcache.disabled' => $status === false || empty($status['opcache_enabled']) ? 1 : 0,
        'opcache.cache_full' => !empty($status['cache_full']) ? 1 : 0,
    ];
    if ($status !== false) {
        $memory = $status['memory_usage'];
        $interned = $status['interned_strings_usage'] ?? [];
        $stats = $status['opcache_statistics'];
        $runtime += [
            'opcache.used_memory' => (float)$memory['used_memory'],
            'opcache.free_memory' => (float)$memory['free_memory'],
            'opcache.wasted_memory' => (float)$memory['wasted_memory'],
            'opcache.interned_free_memory' => (float)($interned['free_memory'] ?? 0),
            'opcache.interned_buffer_size' => (float)($interned['buffer_size'] ?? 0),
            'opcache.num_cached_keys' => (float)$stats['num_cached_keys'],
            'opcache.max_cached_keys' => (float)$stats['max_cached_keys'],
            'opcache.last_restart_time' => (int)$stats['last_restart_time'],
            'opcache.oom_restarts' => (int)$stats['oom_restarts'],
            'opcache.manual_restarts' => (int)$stats['manual_restarts'],
        ];
    }
    return [
        'service' => $service,
        'api_key' => $o['api-key'],
        'sapi' => $sapi,
        'fpm_args' => $fpmArgs,
        'pid' => getmypid(),
        'ppid' => function_exists('posix_getppid') ? posix_getppid() : 0,
        'extensions' => $extensions,
        'gloamery' => [
            'dynamic_tracepoints' => ['web' => 1, 'cli' => 0, 'interval' => 60],
            'enable_cli' => 1, 'log_segfaults' => 0, 'slow_sql' => 1, 'deprecations' => 1,
            'warnings' => 1, 'notices' => 0, 'collect' => 'basic', 'monitor' => 'full', 'sample_rate' => 30,
        ],
        'ini_diff' => (object)iniDiff(),
        'php' => [
            'opcache.enable' => iniFlag('opcache.enable'),
            'opcache.memory_consumption' => (int)ini_get('opcache.memory_consumption'),
            'opcache.max_accelerated_files' => (int)ini_get('opcache.max_accelerated_files'),
            'opcache.interned_strings_buffer' => (int)ini_get('opcache.interned_strings_buffer'),
            'date.timezone' => (string)ini_get('date.timezone'),
            'memory_limit' => iniBytes((string)ini_get('memory_limit')),
            'max_execution_time' => (int)ini_get('max_execution_time'),
            'default_socket_timeout' => (int)ini_get('default_socket_timeout'),
            'display_errors' => iniFlag('display_errors'),
            'realpath_cache_size_str' => (string)ini_get('realpath_cache_size'),
            'open_basedir' => ini_get('open_basedir') ? 1 : 0,
        ],
        'runtime' => $runtime,
        'is_web_request' => $web,
        'request_type' => $web ? 'w' : 'c',
    ];
}

// The host this client pretends to be: two FPM pools and a command line.
const GROUPS = [
    ['service' => 'shop', 'sapi' => 'fpm-fcgi', 'fpm' => 'php-fpm: pool www', 'web' => true],
    ['service' => 'api', 'sapi' => 'fpm-fcgi', 'fpm' => 'php-fpm: pool api', 'web' => true],
    ['service' => 'shop', 'sapi' => 'cli', 'fpm' => '', 'web' => false],
];

const TRANSACTIONS = [
    'shop' => ['App\\Controller\\ProductController::show' => '/product/%d', 'App\\Controller\\CategoryController::list' => '/category/shoes?page=%d',
               'App\\Controller\\CartController::add' => '/cart/add/%d', 'App\\Controller\\CheckoutController::finish' => '/checkout/finish',
               'App\\Controller\\SearchController::search' => '/search?q=boots&page=%d'],
    'api' => ['/api/v1/orders' => '/api/v1/orders?customer=%d', '/api/v1/products/{id}' => '/api/v1/products/%d',
              '/api/v1/stock' => '/api/v1/stock'],
    'cli' => ['app:import-products' => '', 'app:send-newsletter' => '', 'cache:warmup' => ''],
];

const TABLES = ['products', 'categories', 'orders', 'order_items', 'customers', 'carts', 'prices'];
const URLS = ['https://api.payment-provider.example/v2/charges', 'https://search.internal:9200/products/_search',
              'http://inventory.svc.cluster.local/items', 'https://api.mailer.example/v3/send'];
const TEMPLATES = ['product/detail.html.twig', 'layout/base.html.twig', 'category/list.html.twig', 'checkout/finish.html.twig'];
const FUNCTIONS = [['App\\Service\\PriceCalculator', 'calculate'], ['App\\Repository\\ProductRepository', 'find'],
                   ['Symfony\\Component\\HttpKernel\\HttpKernel', 'handle'], ['', 'array_map']];

function hexId(int $digits): string {
    $s = '';
    for ($i = 0; $i < $digits; $i++) $s .= dechex(mt_rand(0, 15));
    return $s;
}

function pick(array $list) {
    return $list[mt_rand(0, count($list) - 1)];
}

function sql(): string {
    $table = pick(TABLES);
    return match (mt_rand(0, 3)) {
        0 => "SELECT * FROM $table WHERE id = " . mt_rand(1, 99999),
        1 => "SELECT p.id, p.name FROM $table p WHERE p.active = 1 AND p.name LIKE 'boot%' LIMIT 24",
        2 => "UPDATE $table SET updated_at = NOW() WHERE id = " . mt_rand(1, 99999),
        default => "INSERT INTO $table (customer_id, amount, email) VALUES (" . mt_rand(1, 500) . ", 19.99, 'jane@example.com')",
    };
}

// The spans of one request: the children (with the request's clock and the
// layer times they add up to) and the errors it raised.
class Request {
    public array $children = [];
    public array $layers = ['m.rdbms' => 0, 'm.http' => 0, 'm.redis' => 0, 'm.memcache' => 0];
    public int $clock;
    public ?string $errorType = null;
    private int $memory = 2097152;

    public function __construct(private string $traceId, private string $rootId) {
        $this->clock = mt_rand(100, 2000);
    }

    public function span(string $name, int $duration, array $annotations, array $extra = []): void {
        $span = ['s' => hexId(16), 't' => $this->traceId, 'p' => $this->rootId, 'ts' => $this->clock,
                 'd' => $duration, 'ms' => $this->memory, 'mc' => mt_rand(0, 65536), 'n' => $name, 'l' => 0];
        $this->children[] = $span + $extra + ($annotations ? ['a' => $annotations] : []);
        $this->clock += $duration + mt_rand(10, 400);
        $this->memory += mt_rand(0, 16384);
    }

    public function sqlSpan(bool $slow = false): void {
        $d = $slow ? mt_rand(1200000, 2500000) : mt_rand(200, 9000);
        $a = ['pdo.stmt' => sql(), 'pdo.driver' => 'mysql'];
        $extra = [];
        if ($slow) {
            $a['sql.slow'] = '1';
            $extra['stack'] = [['function' => 'executeQuery', 'class' => 'Doctrine\\DBAL\\Connection',
                                'file' => '/var/www/shop/src/Repository/ProductRepository.php', 'line' => mt_rand(20, 300),
                                'type' => '->']];
        }
        $this->layers['m.rdbms'] += $d;
        $this->span('pdo', $d, $a, $extra);
    }

    public function errorSpan(bool $fatal): void {
        [$type, $level, $message] = $fatal
            ? ['Error', '1', 'Uncaught RuntimeException: payment provider did not answer']
            : ['Warning', '2', 'Undefined array key "variant"'];
        $this->span('php.error', 0, ['error.type' => $type, 'error.msg' => $message, 'error.level' => $level,
                                     'error.file' => '/var/www/shop/src/Controller/CheckoutController.php',
                                     'error.line' => (string)mt_rand(10, 200)], ['ec' => $fatal ? 1 : mt_rand(1, 3)]);
        if ($fatal) $this->errorType = 'RuntimeException';
    }
}

// One request of a group: a full trace or, one time in three, only the
// root span (a measurement).
function trace(array $o, array $group, int $n): array {
    $cli = $group['sapi'] === 'cli';
    $transactions = TRANSACTIONS[$cli ? 'cli' : $group['service']];
    $tx = array_rand($transactions);
    $request = new Request(hexId(32), $rootId = hexId(16));
    $full = mt_rand(0, 2) > 0;
    $slow = mt_rand(0, 49) === 0;
    $fatal = !$cli && mt_rand(0, 39) === 0;

    if ($full) {
        $request->span('pdo', mt_rand(500, 3000), ['pdo.stmt' => 'CONNECT', 'pdo.driver' => 'mysql',
                                                    'pdo.dsn' => 'mysql:host=db1;port=3306;dbname=shop']);
        for ($i = mt_rand(2, 12); $i > 0; $i--) {
            switch (mt_rand(0, 6)) {
                case 0: case 1: $request->sqlSpan(); break;
                case 2:
                    $d = mt_rand(100, 2000);
                    $request->layers['m.redis'] += $d;
                    $request->span(mt_rand(0, 3) ? 'redis' : 'predis', $d, ['redis.cmd' => pick(['GET', 'SET', 'DEL'])]);
                    break;
                case 3:
                    $d = mt_rand(100, 900);
                    $request->layers['m.memcache'] += $d * 3;
                    $request->span('memcache', $d, [], ['b' => ['s' => 3, 'd' => $d * 3]]);
                    break;
                case 4:
                    $d = mt_rand(20000, 250000);
                    $request->layers['m.http'] += $d;
                    $request->span('http', $d, ['http.method' => pick(['GET', 'POST']),
                        'http.url' => pick(URLS) . '?id=' . mt_rand(1, 9999),
                        'http.status' => mt_rand(0, 19) ? '200' : '503',
                        'net.in' => (string)mt_rand(200, 90000), 'net.out' => (string)mt_rand(100, 2000)]);
                    break;
                case 5:
                    if (!$cli) $request->span('twig', mt_rand(500, 20000), ['template' => pick(TEMPLATES)]);
                    break;
                default:
                    [$class, $function] = pick(FUNCTIONS);
                    $request->span('fn', mt_rand(50, 5000), ['fn.class' => $class, 'fn.name' => $function]);
            }
        }
        if ($slow) $request->sqlSpan(true);
        if (mt_rand(0, 9) === 0) $request->errorSpan(false);
        if ($fatal) $request->errorSpan(true);
    }

    $duration = $request->clock + mt_rand(500, 8000) + ($slow && !$full ? mt_rand(1500000, 4000000) : 0);
    $a = ['gl.key' => $o['api-key'], 'gl.s' => $group['service'], 'gl.tx' => $tx,
          'php.sapi' => $group['sapi'], 'php.version' => PHP_VERSION, 'ext.version' => CLIENT_VERSION];
    if ($cli) {
        $a += ['gl.rt' => 'c', 'php.script' => '/var/www/shop/bin/console',
               'php.exit_status' => mt_rand(0, 29) ? '0' : '1'];
    } else {
        $a += ['gl.web' => '1', 'gl.rt' => 'w', 'fpm.args' => $group['fpm'],
               'http.method' => str_contains($tx, 'add') || str_contains($tx, 'finish') ? 'POST' : 'GET',
               'http.url' => sprintf($transactions[$tx], mt_rand(1, 500)),
               'http.host' => $group['service'] === 'api' ? 'api.shop.example' : 'www.shop.example',
               'http.status' => $fatal ? '500' : (mt_rand(0, 29) ? '200' : '404'),
               'user_agent' => 'Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0'];
    }
    foreach ($request->layers as $key => $micros) {
        if ($micros > 0) $a[$key] = (string)$micros;
    }
    $root = ['s' => $rootId, 't' => hexId(32), 'ts' => 0, 'd' => $duration, 'ms' => 2097152,
             'mc' => mt_rand(1, 16) * 1048576, 'n' => 'php', 'l' => 0];
    if ($full) {
        $a['mode'] = '2';
        $root['data'] = ['main()' => ['ct' => 1, 'wt' => $duration, 'pmu' => 4194304],
                         "main()==>$tx" => ['ct' => 1, 'wt' => (int)($duration * 0.9), 'pmu' => 3145728]];
    }
    $root['a'] = $a;
    return array_merge([$root], $request->children);
}

$o = parseOptions($argv);
mt_srand($o['seed']);
$stop = false;
if (function_exists('pcntl_async_signals')) {
    pcntl_async_signals(true);
    pcntl_signal(SIGINT, function () use (&$stop) { $stop = true; });
    pcntl_signal(SIGTERM, function () use (&$stop) { $stop = true; });
}

$counts = ['requests' => 0, 'traces' => 0, 'measurements' => 0, 'descriptions' => 0, 'unreachable' => 0];
$sendDescriptions = function () use ($o, &$counts) {
    foreach (GROUPS as $g) {
        if (send($o['address'], 'php', description($o, $g['service'], $g['sapi'], $g['fpm'], $g['web']))) {
            $counts['descriptions']++;
        } else {
            $counts['unreachable']++;
        }
    }
};

$start = microtime(true);
if (!send($o['address'], 'phpinfo', null, $error)) fail("cannot connect to {$o['address']}: $error", 1);
$sendDescriptions();
$interval = 1.0 / $o['rate'];
while (!$stop) {
    if ($o['requests'] > 0 && $counts['requests'] >= $o['requests']) break;
    if ($o['seconds'] > 0 && microtime(true) - $start >= $o['seconds']) break;
    // Web traffic outweighs the command line: shop, shop, api, cli.
    $group = GROUPS[[0, 0, 1, 2][$counts['requests'] % 4]];
    $spans = trace($o, $group, $counts['requests']);
    if (send($o['address'], 't2', $spans)) {
        $counts[count($spans) > 1 || isset($spans[0]['data']) ? 'traces' : 'measurements']++;
    } else {
        $counts['unreachable']++;
    }
    $counts['requests']++;
    if ($o['phpinfo-every'] > 0 && $counts['requests'] % $o['phpinfo-every'] === 0) $sendDescriptions();
    $next = $start + $counts['requests'] * $interval;
    $wait = $next - microtime(true);
    if ($wait > 0) usleep((int)($wait * 1e6));
}

if (!$o['quiet']) {
    printf("php-client: %d requests (%d traces, %d measurements), %d runtime descriptions in %.1f s%s\n",
           $counts['requests'], $counts['traces'], $counts['measurements'], $counts['descriptions'],
           microtime(true) - $start, $counts['unreachable'] ? ", {$counts['unreachable']} messages not delivered" : '');
}
exit($counts['unreachable'] > 0 && $counts['traces'] + $counts['measurements'] === 0 ? 1 : 0);
