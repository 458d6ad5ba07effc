#include "config/environment.hpp"

namespace sellbox::config {

namespace {

constexpr EnvironmentVariable kVariables[] = {
    // The program's own.
    {"SELLBOX_CONFIG_DIR", "configuration directory: saved logins, catalog cache, preferences, artifacts", "`~/.sellbox`"},
    {"SELLBOX_BACKEND", "backend: `kestrel-gateway` or `remote-registry` (`--backend` wins over it)",
     "`preferences.json`, else `kestrel-gateway`"},
    {"SELLBOX_AGENT_MODE", "agent mode (compact JSON, compact errors); `0`, `no`, `off` or `false` turn it off", "on"},
    {"SELLBOX_AGENT_ERROR_DETAIL",
     "error detail: `compact`, `verbose` (the whole error, hint, suggestions, layer and phase included, in agent mode "
     "too) or `auto`",
     "`auto`: compact in agent mode"},
    {"SELLBOX_AGENT_OUTPUT_CONTRACT", "agent output contract: `v2`, anything else gives version 1", "`v2`"},
    {"SELLBOX_AGENT_OUTPUT_V2_ERRORS", "explicitly false drops the version-2 error fields", "on"},
    {"SELLBOX_AGENT_OUTPUT_V2_EXECUTION", "explicitly false drops the version-2 execution block", "on"},
    {"SELLBOX_ARTIFACT_DIR", "where artifacts (batch and collect results) are stored", "`artifacts` in the configuration directory"},
    {"SELLBOX_TELEMETRY_DISABLED", "a true value (`1`, `yes`, `on`, `true`) turns telemetry off", "telemetry on"},
    {"SELLBOX_ZQLOG_TELEMETRY_DISABLED", "the older name of `SELLBOX_TELEMETRY_DISABLED`", "unset"},
    {"SELLBOX_TRACE_ID", "trace id sent with every gateway call and shown in the envelope", "`SELLBOX_MESSAGE_ID`"},
    {"SELLBOX_MESSAGE_ID", "message id sent with every gateway call", "none"},
    {"SELLBOX_SOURCE", "caller name sent with every gateway call", "`cli`"},
    {"SELLBOX_METADATA", "a JSON object of texts sent as call metadata; anything else is ignored", "none"},
    {"SELLBOX_TOKEN", "only reported (set or not) in command telemetry", "unset"},
    {"SELLBOX_TARVO_ID", "which saved login (Tarvo id) to use", "`default_tarvo_id` in the configuration directory"},
    {"SELLBOX_AUTH_PROVIDER", "login provider", "`veltrix`"},
    {"SELLBOX_AUTH_BACKEND_URL", "base address of the login proxy", "the local gateway"},
    {"SELLBOX_AUTH_STRICT", "`true` forbids the offline test login", "off"},
    {"SELLBOX_AUTH_TEST_LOGIN", "`true` lets `auth login` store a fixed test token when no gateway or proxy is named",
     "off"},
    {"SELLBOX_DEBUG_TOKEN", "a bearer token for development builds only (ignored by a packaged program)", "unset"},
    {"SELLBOX_MCP_URL", "registry address of the `remote-registry` backend", "`SELLBOX_RUNTIME_CONFIG`, else built in"},
    {"SELLBOX_RUNTIME_CONFIG", "runtime configuration file of the `remote-registry` backend",
     "`sellbox-runtime.json` beside the program"},
    {"SELLBOX_COMPAT_MODE", "repairs of legacy command lines: `off`, `safe`, `shadow` or `suggest`", "`safe`"},
    {"SELLBOX_BIN", "the program that workers, launchers and health checks start", "the running program"},
    {"SELLBOX_PATH", "the program a competitor monitor launcher pins", "`SELLBOX_BIN`, else the running program"},
    {"SELLBOX_FORCE_CHAT_TOKEN", "a chat token put into every tool call's parameters", "unset"},
    {"SELLBOX_CHAT_CONV_PAGE_COUNT", "conversations asked for per page in a chat download", "100"},
    {"SELLBOX_CHAT_ACTIVE_MSG_SLICE_HOURS", "hours of messages per slice call of an active conversation", "24"},
    {"SELLBOX_CHAT_MSG_WORKITEM_CONCURRENCY", "message work items in flight at once in a chat download (1 to 32)", "8"},
    {"SELLBOX_CHROME_LAUNCH_SECONDS", "seconds a started browser has to open its DevTools port (1 to 3600)", "20"},
    {"SELLBOX_WEXO_API_BASE_URL", "base address of the Wexo product API", "`https://open-api.wexo.com`"},
    {"SELLBOX_WEXO_FIND_NO_HTML", "any value skips the product wall HTML of `wexo-product-find`", "unset"},
    {"SELLBOX_INJECT_FAULT", "`export_fail` makes a workbook export fail on purpose (for tests)", "unset"},
    // Shared with the desktop app and agent hosts.
    {"TARVO_LOCAL_GATEWAY_URL", "address of the desktop gateway", "`http://127.0.0.1:4097`, then `:4098`"},
    {"GATEWAY_PORT", "port of the desktop gateway on 127.0.0.1 when no address is set", "unset"},
    {"TARVO_GATEWAY_TOKEN", "password of the gateway's Basic credentials; without it there are no tool commands",
     "unset"},
    {"TARVO_GATEWAY_USERNAME", "user name of the gateway's Basic credentials", "`kestrel`"},
    {"KESTREL_TELEMETRY_DEBUG_GATEWAY_URL", "gateway address used when `TARVO_LOCAL_GATEWAY_URL` is unset", "unset"},
    {"KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", "gateway password used when `TARVO_GATEWAY_TOKEN` is unset", "unset"},
    {"TARVO_TRACE_CONTEXT", "the desktop session's trace (JSON); `ulvo-qmv` and `workflow logistics` need it", "unset"},
    {"TARVO_WORKSPACE_ROOT", "workspace of the store-analytics and business-data workflows (`--workspace-root` wins)", "business data: the working directory; store analytics: required"},
    {"TARVO_WORKSPACE_DIR", "workspace of the site builder", "`TARVO_SITE_BUILDER_WORKSPACE`, `WORKSPACE_DIR`"},
    {"TARVO_SITE_BUILDER_WORKSPACE", "workspace of the site builder when `TARVO_WORKSPACE_DIR` is unset",
     "`WORKSPACE_DIR`"},
    {"WORKSPACE_DIR", "workspace of the site builder when neither of the two above is set", "the working directory"},
    {"TARVO_SITE_BUILDER_PLUGIN_ROOT", "where the site builder finds its templates first", "the folder above the program's"},
    {"TARVO_SITE_BUILDER_REGISTRY", "npm registry the site builder installs from", "`npm_config_registry`, else built in"},
    {"TARVO_SITE_BUILDER_RESERVED_PORTS", "ports a site preview never takes (comma-separated)", "5173"},
    {"TARVO_SITE_BUILDER_HOST_PROCESS_KEYWORDS", "process names a site preview never stops (comma-separated)",
     "the desktop app's"},
    {"TARVO_SITE_BUILDER_TMP", "scratch directory of the site builder", "`$TMPDIR/tarvo-site-builder`"},
    {"KESTREL_PLUGIN_CLI_SELLBOX_PATH", "the program a competitor monitor launcher pins, before `SELLBOX_PATH`",
     "unset"},
    {"ZEL_WEXO_AK", "access key of the Wexo product API", "`.openclaw/openclaw.json` in the home or working directory"},
    {"OPENCLAW_CONFIG_DIR", "configuration directory of the agent host, searched for the Wexo access key",
     "`~/.openclaw`, then `.openclaw` in the working directory"},
    {"OPENCLAW_GATEWAY_URL", "the agent host's gateway, asked for the Wexo access key", "unset"},
    {"OPENCLAW_GATEWAY_TOKEN", "credential for `OPENCLAW_GATEWAY_URL`", "unset"},
    // General.
    {"HOME", "home directory: the default configuration directory and desktop app state", "from the user database"},
    {"XDG_CACHE_HOME", "cache directory of the store-analytics plan guard", "`~/.cache`"},
    {"TMPDIR", "scratch directory", "`/tmp`"},
    {"PATH", "where the programs the workflows start are found (`node`, `npm`, the browser)", "the system's"},
    {"LC_ALL", "locale; the first of `LC_ALL`, `LC_CTYPE`, `LANG` that is set decides how a JSON input file that is neither UTF-8 nor UTF-16 is read: as GB18030 under a GB18030, GBK or GB2312 locale, otherwise it is refused (`workflow xlsx generate` reads its JSON as UTF-8 under every locale)", "unset"},
    {"LC_CTYPE", "locale, when `LC_ALL` is unset", "unset"},
    {"LANG", "locale, when `LC_ALL` and `LC_CTYPE` are unset", "unset"},
    {"HTTPS_PROXY", "proxy for HTTPS calls to other hosts than loopback, and of the page-collecting browser (also `HTTP_PROXY`, `NO_PROXY`, in lower case too; `ALL_PROXY`, the fallback of both, is read for the program's own calls, not the browser's)", "none"},
    {"DBUS_SESSION_BUS_ADDRESS", "session bus of the Secret Service that keeps saved logins", "the user's session bus"},
};

}  // namespace

std::span<const EnvironmentVariable> EnvironmentVariables() { return kVariables; }

}  // namespace sellbox::config
