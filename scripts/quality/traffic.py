"""Honest requests in the shapes real sites get, made up here with seeded random sources (nothing is
copied from a log): redirect and return parameters, the User-Agents of browsers, apps, crawlers,
feed readers, monitors and HTTP libraries, and the query strings and bodies of common API
frameworks. Each generator has many templates and random parts, so a fix tuned to a few of these
strings still meets others of the same shape.

Every generator takes a random.Random and returns a list of (placement, text, request builder
taking the request id); text is what the corpus shows and what decides the half."""
import base64
import json
import urllib.parse
import uuid

import placements as pl

# ---- shared pieces

LOCALES = ["en-US", "en-GB", "en-IN", "en-NG", "en-AU", "de-DE", "de-AT", "de-CH", "fr-FR", "fr-CA", "fr-BE",
           "es-ES", "es-MX", "es-AR", "es-CO", "pt-BR", "pt-PT", "it-IT", "nl-NL", "nl-BE", "pl-PL", "ru-RU",
           "uk-UA", "tr-TR", "ar-SA", "ar-EG", "he-IL", "fa-IR", "hi-IN", "bn-BD", "id-ID", "ms-MY", "th-TH",
           "vi-VN", "zh-CN", "zh-TW", "zh-HK", "ja-JP", "ko-KR", "sv-SE", "nb-NO", "da-DK", "fi-FI", "cs-CZ",
           "sk-SK", "hu-HU", "ro-RO", "bg-BG", "el-GR", "sr-RS", "hr-HR", "sl-SI", "lt-LT", "lv-LV", "et-EE",
           "sw-KE", "fil-PH", "ur-PK", "ta-IN", "te-IN", "mr-IN", "kk-KZ", "uz-UZ", "az-AZ", "ka-GE", "hy-AM",
           "ne-NP", "si-LK", "my-MM", "km-KH", "am-ET", "ha-NG", "yo-NG", "zu-ZA", "af-ZA", "ca-ES", "eu-ES",
           "gl-ES", "is-IS", "ga-IE", "cy-GB", "ps-AF", "as-IN", "ln-CD", "sq-AL", "mk-MK", "mn-MN", "so-SO",
           "ky-KG", "lb-LU", "mt-MT", "gu-IN", "kn-IN", "ml-IN", "pa-IN", "jv-ID", "su-ID", "be-BY", "bs-BA",
           "tg-TJ", "tk-TM", "ig-NG", "rw-RW", "mg-MG", "ti-ER", "or-IN", "sd-PK"]
# Where feature phones and proxy browsers are common, weighted roughly as such traffic is.
PHONE_LOCALES = ["id"] * 8 + ["en"] * 6 + ["ru"] * 3 + ["vi"] * 3 + ["pt", "pt-BR", "es", "es-la", "ar", "ar", "tr",
                                                                      "fa", "hi", "bn", "ha", "sw", "ur", "th", "fr",
                                                                      "zh-cn", "uk", "ms", "my", "km", "am", "yo",
                                                                      "id-ID", "en-US", "en-GB", "ne", "si", "ta", "te",
                                                                      "tl", "uz", "kk", "az", "ps", "ig", "zu", "ln"]
WORDS = ["alpha", "summer", "report", "invoice", "garden", "travel", "winter-sale", "new-arrivals", "coffee",
         "bikes", "shoes", "laptops", "kitchen", "books", "music", "deals", "office", "camping", "toys", "tea",
         "running", "headphones", "lamps", "chairs", "paper", "cables", "backpacks", "watches", "gifts", "pets"]
USERS = ["ada", "jdoe", "maria.garcia", "li_wei", "sofia88", "k.nakamura", "o.brien", "priya-p", "t.muller",
         "nguyen.an", "admin-team", "ops", "björn", "zoe_w", "mensah.k", "ivanova", "r.rossi", "dubois.c"]
COUNTRIES = ["US", "GB", "DE", "FR", "ES", "BR", "IN", "ID", "JP", "KR", "TR", "PL", "NG", "MX", "VN", "EG"]
TZS = ["Europe/Berlin", "America/New_York", "Asia/Tokyo", "Europe/London", "America/Sao_Paulo",
       "Asia/Kolkata", "Australia/Sydney", "Africa/Lagos", "UTC", "Asia/Jakarta", "Europe/Istanbul"]
HOSTS = ["app.example.com", "www.example.org", "shop.example", "accounts.example.net", "portal.example.com",
         "my.example.co.uk", "beta.example.io", "m.example.com", "id.example.org", "www.shop.example"]


def pick(rng, items):
    return items[rng.randrange(len(items))]


def uid(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def hexs(rng, n):
    return "".join(pick(rng, "0123456789abcdef") for _ in range(n))


def alnum(rng, n, alphabet="ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"):
    return "".join(pick(rng, alphabet) for _ in range(n))


def b64(data, urlsafe=False, pad=True):
    s = (base64.urlsafe_b64encode if urlsafe else base64.b64encode)(data).decode()
    return s if pad else s.rstrip("=")


def iso_date(rng, time=False, zone=None):
    d = "20%02d-%02d-%02d" % (rng.randint(19, 25), rng.randint(1, 12), rng.randint(1, 28))
    if not time:
        return d
    t = "%sT%02d:%02d:%02d" % (d, rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))
    if rng.random() < 0.3:
        t += ".%03d" % rng.randint(0, 999)
    if zone is None:
        zone = pick(rng, ["Z", "Z", "+01:00", "+02:00", "-05:00", "+05:30", "+09:00", ""])
    return t + zone


def slug(rng):
    n = rng.randint(1, 3)
    return "-".join(pick(rng, WORDS) for _ in range(n)) + ("-%d" % rng.randint(2, 999) if rng.random() < 0.3 else "")


def jwt(rng):
    head = b64(json.dumps({"alg": pick(rng, ["HS256", "RS256", "ES256"]), "typ": "JWT"}).encode(), True, False)
    claims = {"sub": str(rng.randint(1000, 999999)), "iat": rng.randint(1600000000, 1720000000),
              "scope": pick(rng, ["read", "read write", "openid profile email"])}
    body = b64(json.dumps(claims).encode(), True, False)
    return "%s.%s.%s" % (head, body, b64(rng.randbytes(32), True, False))


# Encoding a value as different clients do: "browser" leaves what RFC 3986 allows in a query raw,
# "strict" escapes every reserved character (encodeURIComponent), "form" is form encoding (+ for space).
def enc(value, mode="strict"):
    if mode == "browser":
        return urllib.parse.quote(pl.to_bytes(value), safe="/?:@!$'()*,;")
    if mode == "form":
        return urllib.parse.quote_plus(pl.to_bytes(value), safe="")
    return urllib.parse.quote(pl.to_bytes(value), safe="-_.~")


def enc_key(key, raw_brackets):
    return key if raw_brackets else urllib.parse.quote(key, safe="")


def query(pairs, mode="strict", raw_brackets=False):
    return "&".join(enc_key(k, raw_brackets) + ("=" + enc(v, mode) if v is not None else "") for k, v in pairs)


def get(target, ua=pl.USER_AGENT, headers=()):
    return lambda rid: pl.build("GET", target, headers=headers, request_id=rid, user_agent=ua)


def post(target, body, content_type, headers=()):
    return lambda rid: pl.build("POST", target, headers=headers, body=pl.to_bytes(body) if isinstance(body, str)
                                else body, content_type=content_type, request_id=rid)


FORM = "application/x-www-form-urlencoded"
JSON_HEADERS = [("Accept", "application/json")]


def generate(rng, makers, n, tries=4):
    """n distinct items, drawing a maker for each (makers: list of (weight, function of rng))."""
    total = sum(w for w, _ in makers)
    seen, items = set(), []
    for _ in range(n * tries):
        r = rng.random() * total
        for w, make in makers:
            r -= w
            if r < 0:
                break
        item = make(rng)
        if item[1] not in seen:
            seen.add(item[1])
            items.append(item)
            if len(items) >= n:
                break
    return items


# ---- redirect and return parameters

PAGES = ["/", "/home", "/dashboard", "/account", "/account/settings", "/home/settings", "/settings/profile",
         "/settings/notifications", "/settings/security/2fa", "/metadata", "/internal/reports",
         "/internal/wiki/Onboarding", "/internal/tools/deploys", "/admin", "/admin/users", "/admin/orders/{num}",
         "/orders", "/orders/{num}", "/orders/{num}/invoice.pdf", "/cart", "/checkout", "/checkout/payment",
         "/wishlist", "/products/{slug}", "/p/{slug}-{num}", "/c/{word}", "/blog/{year}/{month}/{slug}",
         "/docs/{slug}", "/docs/api/v2/authentication", "/help/{word}", "/support/tickets/{num}",
         "/projects/{slug}/issues", "/projects/{slug}/issues/{num}", "/teams/{uuid}/members", "/u/{user}",
         "/users/{user}/repos", "/messages/inbox", "/inbox", "/calendar/{date}", "/reports/{year}/Q{q}",
         "/files/{uuid}", "/billing", "/billing/invoices/INV-{num}", "/subscriptions/manage", "/en/{slug}",
         "/de-DE/konto/bestellungen", "/fr/compte/commandes", "/ja/mypage", "/pt-BR/minha-conta",
         "/es/mi-cuenta/pedidos", "/app", "/app/", "/welcome", "/onboarding/step-{n}", "/search",
         "/events/{slug}/tickets", "/courses/{slug}/lessons/{n}", "/metrics", "/status", "/api/docs",
         "/profile/edit", "/forum/t/{slug}/{num}", "/wiki/Main_Page", "/store/{word}/{slug}", "/downloads/latest",
         "/admin/settings/general", "/system/health", "/internal/metrics/dashboard", "/config", "/backup/history",
         "/console", "/local/events", "/private/photos/{num}"]
TAILS = ["", "", "", "?page={n}", "?tab=security", "?sort=-date&page={n}", "?q={word}", "?lang={lang}",
         "?ref=nav", "?utm_source=newsletter&utm_medium=email&utm_campaign={word}", "?view=grid&per_page=48",
         "?from={date}&to={date}", "?step=2&plan=pro", "?id={num}", "#section-{n}", "?filter=open#top",
         "?color=blue&size={n}", "?year={year}&quarter=Q{q}", "#/inbox", "?invite={hex}", "?welcome=1"]
REDIRECT_PARAMS = ["next", "next", "redirect", "redirect", "redirect_to", "redirectTo", "return_to", "returnTo",
                   "return", "returnUrl", "ReturnUrl", "return_url", "continue", "continue", "callback", "url",
                   "dest", "destination", "target", "goto", "back", "backUrl", "from", "r", "u", "to",
                   "success_url", "cancel_url", "forward", "redirect_uri", "redirectUrl", "origin", "after_login",
                   "path", "page", "location", "came_from", "RelayState", "service"]
LOGIN_PATHS = ["/login", "/signin", "/sign-in", "/auth/login", "/account/login", "/accounts/login/", "/users/sign_in",
               "/session/new", "/logout", "/sso/start", "/Account/Login", "/wp-login.php", "/user/login",
               "/cas/login", "/auth", "/members/login.php", "/connect", "/register", "/signup", "/verify-email",
               "/language", "/set-currency", "/consent", "/cookies/accept", "/cart/add", "/switch-account",
               "/password/reset", "/mfa/challenge", "/oauth/login", "/saml/login", "/redirect", "/out"]
EXTRA = [("lang", "{lang}"), ("error", "session_expired"), ("reason", "timeout"), ("prompt", "login"),
         ("locale", "{lang}"), ("ref", "header"), ("msg", "Please sign in to continue"), ("t", "{ts}"),
         ("email", "{user}@example.org"), ("hl", "{lang}"), ("utm_source", "{word}"), ("product_id", "{num}")]


def _fill(rng, s):
    lang = pick(rng, LOCALES)
    return (s.replace("{num}", str(rng.randint(2, 999999))).replace("{n}", str(rng.randint(1, 12)))
            .replace("{slug}", slug(rng)).replace("{word}", pick(rng, WORDS)).replace("{user}", pick(rng, USERS))
            .replace("{uuid}", uid(rng)).replace("{date}", iso_date(rng)).replace("{year}", str(rng.randint(2019, 2025)))
            .replace("{month}", "%02d" % rng.randint(1, 12)).replace("{q}", str(rng.randint(1, 4)))
            .replace("{lang}", lang).replace("{hex}", hexs(rng, 16)).replace("{ts}", str(rng.randint(1600000000, 1720000000))))


def relative_target(rng):
    """A path on the same site, now and then with its own query string or fragment."""
    page = _fill(rng, pick(rng, PAGES))
    tail = _fill(rng, pick(rng, TAILS))
    if "?" in page or "#" in page:
        tail = ""
    t = page + tail
    r = rng.random()
    if r < 0.04:
        t = "~" + t  # ASP.NET application-relative
    elif r < 0.08:
        t = t.lstrip("/") or "home"  # relative to the current directory
    return t


def site_path(rng):
    """A path on the same site that can stand as a request target or after a host name."""
    t = relative_target(rng).lstrip("~")
    return t if t.startswith("/") else "/" + t


def absolute_target(rng, host=None):
    host = host or pick(rng, HOSTS)
    return "https://%s%s" % (host, site_path(rng))


def app_scheme_target(rng):
    return pick(rng, ["com.example.app://oauth/callback", "exampleapp://auth/done", "myapp://login-callback",
                      "com.example.shop:/oauth2redirect", "msauth.com.example.app://auth",
                      "https://localhost.example.dev/callback"])


def oauth_authorize(rng, encode_mode="strict"):
    pairs = [("response_type", pick(rng, ["code", "code", "token", "code id_token"])),
             ("client_id", pick(rng, [alnum(rng, 20), uid(rng), "%d.apps.example.com" % rng.randint(10**9, 10**10)])),
             ("redirect_uri", pick(rng, [absolute_target(rng), app_scheme_target(rng),
                                        "https://%s/oauth/callback" % pick(rng, HOSTS)])),
             ("scope", pick(rng, ["openid profile email", "read:user repo", "openid offline_access",
                                  "https://www.example.com/auth/drive.readonly", "user-read-email playlist-read"])),
             ("state", b64(rng.randbytes(16), True, False))]
    if rng.random() < 0.6:
        pairs += [("code_challenge", b64(rng.randbytes(32), True, False)), ("code_challenge_method", "S256")]
    if rng.random() < 0.4:
        pairs.append(("nonce", hexs(rng, 24)))
    if rng.random() < 0.3:
        pairs.append(("prompt", pick(rng, ["consent", "select_account", "login", "none"])))
    return "/oauth/authorize?" + query(pairs, encode_mode)


def redirect_value(rng):
    r = rng.random()
    if r < 0.62:
        return relative_target(rng)
    if r < 0.76:
        return absolute_target(rng)
    if r < 0.86:
        return oauth_authorize(rng)  # a nested query string: the login comes back to the authorization
    if r < 0.92:
        base = site_path(rng).split("#")[0]  # two levels: a page that itself returns somewhere
        return base + ("&" if "?" in base else "?") + query([("return_to", relative_target(rng))])
    return app_scheme_target(rng)


def _redirect_get(rng):
    param, value = pick(rng, REDIRECT_PARAMS), redirect_value(rng)
    if param in ("redirect_uri", "service", "RelayState") and value.startswith("/") and rng.random() < 0.7:
        value = absolute_target(rng)
    mode = pick(rng, ["browser", "browser", "strict", "strict", "form"])
    if mode == "browser" and ("&" in value or "#" in value or "?" in value.split("?", 1)[-1]):
        mode = "strict"
    pairs = [(param, value)]
    if rng.random() < 0.35:
        k, v = pick(rng, EXTRA)
        pairs.insert(rng.randint(0, 1), (k, _fill(rng, v)))
    target = pick(rng, LOGIN_PATHS) + "?" + "&".join(k + "=" + enc(v, mode) for k, v in pairs)
    headers = [("Referer", "https://%s%s" % (pl.HOST, site_path(rng)))] if rng.random() < 0.4 else []
    return "query", target, get(target, headers=headers)


def _redirect_form(rng):
    param, value = pick(rng, REDIRECT_PARAMS), redirect_value(rng)
    fields = pick(rng, [
        [("username", pick(rng, USERS)), ("password", "S3cure-%s!" % alnum(rng, 8)), (param, value)],
        [("csrfmiddlewaretoken", alnum(rng, 64)), ("login", pick(rng, USERS) + "@example.org"),
         ("password", alnum(rng, 12)), (param, value)],
        [("log", pick(rng, USERS)), ("pwd", alnum(rng, 10)), ("rememberme", "forever"), ("wp-submit", "Log In"),
         ("redirect_to", value), ("testcookie", "1")],
        [("authenticity_token", b64(rng.randbytes(32))), ("user[email]", pick(rng, USERS) + "@example.com"),
         ("user[password]", alnum(rng, 14)), ("user[remember_me]", "1"), (param, value)],
        [("__RequestVerificationToken", b64(rng.randbytes(48), True)), ("Email", pick(rng, USERS) + "@example.net"),
         ("Password", alnum(rng, 11)), ("ReturnUrl", value)],
        [("currency", pick(rng, ["EUR", "USD", "GBP", "JPY"])), (param, value)],
        [("language", pick(rng, LOCALES)), (param, value)],
        [("accept", "all"), ("categories[]", "analytics"), ("categories[]", "marketing"), (param, value)],
    ])
    body = "&".join(urllib.parse.quote_plus(k) + "=" + enc(v, "form") for k, v in fields)
    return "form", body, post(pick(rng, LOGIN_PATHS), body, FORM)


def _redirect_json(rng):
    param, value = pick(rng, ["redirectTo", "returnTo", "redirect_uri", "next", "callbackUrl", "returnUrl",
                              "successUrl", "cancelUrl", "continueUrl"]), redirect_value(rng)
    obj = pick(rng, [
        {"email": pick(rng, USERS) + "@example.org", "password": alnum(rng, 12), param: value},
        {"username": pick(rng, USERS), "password": alnum(rng, 12), "remember": True, param: value},
        {"mode": "payment", "line_items": [{"price": "price_" + alnum(rng, 14), "quantity": rng.randint(1, 3)}],
         "success_url": (lambda u: u + ("&" if "?" in u else "?") + "session_id={CHECKOUT_SESSION_ID}")(absolute_target(rng)),
         "cancel_url": absolute_target(rng)},
        {"provider": pick(rng, ["google", "github", "apple", "azure-ad"]), param: value},
        {"email": pick(rng, USERS) + "@example.com", "options": {"emailRedirectTo": absolute_target(rng)}},
    ])
    body = json.dumps(obj, ensure_ascii=False)
    return "json", body, post(pick(rng, ["/api/auth/login", "/api/session", "/api/v1/checkout/sessions",
                                         "/auth/v1/otp", "/api/auth/signin"]), body, "application/json")


def _redirect_cookie(rng):
    name = pick(rng, ["return_to", "redirect_after_login", "next", "login_redirect", "returnUrl"])
    cookie = "session=%s; %s=%s; theme=dark" % (hexs(rng, 32), name, enc(relative_target(rng), "strict"))
    return "cookie", cookie, get(site_path(rng) if rng.random() < 0.5 else "/login",
                                 headers=[("Cookie", cookie)])


def _oauth_get(rng):
    target = oauth_authorize(rng, pick(rng, ["strict", "form"]))
    return "query", target, get(target)


def redirect_items(rng, n=1500):
    return generate(rng, [(60, _redirect_get), (15, _redirect_form), (10, _redirect_json), (5, _redirect_cookie),
                          (10, _oauth_get)], n)


# ---- User-Agents

def chrome_v(rng, reduced=None):
    major = rng.randint(96, 121)
    if reduced if reduced is not None else rng.random() < 0.5:
        return "%d.0.0.0" % major
    return "%d.0.%d.%d" % (major, rng.randint(4600, 6200), rng.randint(10, 230))


def ff_v(rng):
    return "%d.0" % rng.randint(91, 122)


def ios_v(rng, sep="_"):
    v = pick(rng, ["12_5_7", "14_8", "15_7", "15_8", "16_1_2", "16_5", "16_6_1", "17_0", "17_1_2", "17_2", "17_2_1"])
    return v.replace("_", sep)


def android_v(rng):
    return pick(rng, ["8.0.0", "8.1.0", "9", "10", "11", "12", "13", "14"])


ANDROID_DEVICES = ["SM-G991B", "SM-A515F", "SM-S918B", "SM-A536B", "SM-A127F", "SM-T510", "Pixel 7", "Pixel 8 Pro",
                   "Pixel 6a", "Redmi Note 8", "Redmi Note 11", "M2101K6G", "2201117TY", "CPH2219", "RMX3363",
                   "V2111", "moto g(30)", "moto e(7) plus", "Infinix X6816", "TECNO KG5k", "itel A571W",
                   "Nokia G20", "ONEPLUS A6003", "LM-Q720", "MAR-LX1A", "ELE-L29", "SM-J710F", "K"]
WIN = ["Windows NT 10.0; Win64; x64", "Windows NT 10.0; WOW64", "Windows NT 6.1; Win64; x64", "Windows NT 6.3; Win64; x64",
       "Windows NT 10.0"]
MAC = ["Macintosh; Intel Mac OS X 10_15_7", "Macintosh; Intel Mac OS X 10_14_6", "Macintosh; Intel Mac OS X 13_5_2"]
LINUX = ["X11; Linux x86_64", "X11; Ubuntu; Linux x86_64", "X11; Fedora; Linux x86_64", "X11; CrOS x86_64 15633.69.0",
         "X11; Linux aarch64", "X11; FreeBSD amd64"]


def lang(rng, style, phone=False):
    if phone and rng.random() < 0.7:
        return pick(rng, PHONE_LOCALES)
    loc = pick(rng, LOCALES)
    if style == "lower":
        return loc.lower()
    if style == "short":
        return loc.split("-")[0]
    if style == "under":
        return loc.replace("-", "_")
    return loc


def build_id(rng):
    return "%s%s%s.%02d%02d%02d.%03d" % (pick(rng, "TSRQP"), pick(rng, "PQKS"), rng.randint(1, 3), rng.randint(19, 24),
                                         rng.randint(1, 12), rng.randint(1, 28), rng.randint(1, 99))


def ua_desktop(rng):
    c = rng.random()
    if c < 0.35:
        plat = pick(rng, WIN + MAC + LINUX)
        ua = "Mozilla/5.0 (%s) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%s Safari/537.36" % (plat, chrome_v(rng))
        extra = pick(rng, ["", "", "", " Edg/%s" % chrome_v(rng, False), " OPR/%d.0.%d.%d" % (
            rng.randint(90, 106), rng.randint(4000, 5000), rng.randint(10, 99)), " YaBrowser/23.%d.%d.%d Yowser/2.5" % (
            rng.randint(1, 11), rng.randint(0, 5), rng.randint(600, 1000)), " Vivaldi/6.%d.%d.%d" % (
            rng.randint(0, 5), rng.randint(2000, 3200), rng.randint(10, 99))])
        return ua + extra
    if c < 0.55:
        plat = pick(rng, ["Windows NT 10.0; Win64; x64", "Macintosh; Intel Mac OS X 10.15", "X11; Linux x86_64",
                          "X11; Ubuntu; Linux x86_64", "Windows NT 6.1; Win64; x64", "X11; Linux i686"])
        v = ff_v(rng)
        return "Mozilla/5.0 (%s; rv:%s) Gecko/20100101 Firefox/%s" % (plat, v, v)
    if c < 0.68:
        v = pick(rng, ["16.6", "17.1", "17.2", "15.6.1", "14.1.2"])
        return ("Mozilla/5.0 (%s) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/%s Safari/605.1.15"
                % (pick(rng, MAC), v))
    if c < 0.76:
        return pick(rng, [
            "Mozilla/5.0 (Windows NT %s; WOW64; Trident/7.0; rv:11.0) like Gecko" % pick(rng, ["6.1", "6.3", "10.0"]),
            "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0; SLCC2; .NET CLR 2.0.50727; .NET CLR "
            "3.5.30729; .NET CLR 3.0.30729; Media Center PC 6.0; InfoPath.%d)" % rng.randint(1, 3),
            "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.%d; Trident/6.0)" % rng.randint(1, 2),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/70.0.3538.102 "
            "Safari/537.36 Edge/18.%d" % rng.randint(17000, 19045)])
    # the older form with "U" (strong security) and a locale, still sent by old installs
    loc = lang(rng, pick(rng, ["lower", "short", "plain"]))
    return pick(rng, [
        "Mozilla/5.0 (Windows; U; Windows NT %s; %s; rv:1.9.2.%d) Gecko/2010%02d%02d Firefox/3.6.%d" % (
            pick(rng, ["5.1", "6.0", "6.1"]), loc, rng.randint(3, 28), rng.randint(1, 12), rng.randint(1, 28),
            rng.randint(3, 28)),
        "Mozilla/5.0 (Macintosh; U; Intel Mac OS X 10_6_8; %s) AppleWebKit/533.21.1 (KHTML, like Gecko) "
        "Version/5.0.5 Safari/533.21.1" % loc,
        "Mozilla/5.0 (X11; U; Linux i686; %s; rv:1.9.0.19) Gecko/2010040118 Ubuntu/8.10 (intrepid) Firefox/3.0.19" % loc,
        "Opera/9.80 (Windows NT 6.%d; U; %s) Presto/2.%d.%d Version/%d.%02d" % (
            rng.randint(0, 2), loc, rng.randint(2, 12), rng.randint(100, 400), rng.randint(10, 12), rng.randint(0, 18)),
        "Opera/9.80 (X11; Linux x86_64; U; %s) Presto/2.2.15 Version/10.10" % loc,
        "Mozilla/5.0 (Windows; U; Windows NT 5.1; %s) AppleWebKit/532.0 (KHTML, like Gecko) Chrome/3.0.195.27 "
        "Safari/532.0" % loc,
    ])


def ua_phone(rng):
    c = rng.random()
    if c < 0.2:
        return ("Mozilla/5.0 (iPhone; CPU iPhone OS %s like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                "Version/%s Mobile/15E148 Safari/604.1" % (ios_v(rng), ios_v(rng, ".")))
    if c < 0.25:
        return ("Mozilla/5.0 (iPad; CPU OS %s like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                "%s Mobile/15E148 Safari/604.1" % (ios_v(rng), pick(rng, ["Version/16.6", "CriOS/%s" % chrome_v(rng, False),
                                                                         "FxiOS/%d.0" % rng.randint(100, 121)])))
    if c < 0.45:
        dev = pick(rng, ANDROID_DEVICES)
        ua = ("Mozilla/5.0 (Linux; Android %s; %s) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%s Mobile "
              "Safari/537.36" % (android_v(rng), dev, chrome_v(rng)))
        return ua.replace("Chrome/", pick(rng, ["", "", "SamsungBrowser/%d.0 " % rng.randint(14, 23),
                                                 "HuaweiBrowser/14.0.%d.%d " % (rng.randint(0, 5), rng.randint(100, 400))])
                          + "Chrome/", 1) + pick(rng, ["", "", " XiaoMi/MiuiBrowser/14.%d.%d-gn" % (
                              rng.randint(0, 9), rng.randint(0, 9)), " OPR/%d.%d.%d.%d" % (
                              rng.randint(70, 80), rng.randint(0, 5), rng.randint(2000, 4000), rng.randint(10, 99))])
    if c < 0.5:
        return "Mozilla/5.0 (Android %s; Mobile; rv:%s) Gecko/%s Firefox/%s" % (android_v(rng), ff_v(rng), ff_v(rng), ff_v(rng))
    if c < 0.65:
        # Opera Mini (Presto): a locale after "; U; " inside the parentheses
        loc = lang(rng, pick(rng, ["short", "short", "lower", "plain"]), phone=True)
        plat = pick(rng, ["J2ME/MIDP", "MTK", "Android", "Series 60", "SpreadTrum", "BlackBerry", "S60; SymbOS",
                          "iPhone; CPU iPhone OS 7_1 like Mac OS X", "Bada", "Windows Mobile; WCE"])
        return "Opera/9.80 (%s; Opera Mini/%d.%d.%d/%d.%d; U; %s) Presto/2.%d.%d Version/%d.%02d" % (
            plat, rng.randint(4, 8), rng.randint(0, 5), rng.randint(10000, 39999), rng.randint(20, 191),
            rng.randint(100, 999), loc, rng.randint(4, 12), rng.randint(100, 500), rng.randint(10, 12),
            rng.randint(0, 99))
    if c < 0.7:
        loc = lang(rng, pick(rng, ["lower", "plain"]), phone=True)
        return pick(rng, [
            "Mozilla/5.0 (Linux; U; Android %s; %s; %s Build/%s) AppleWebKit/534.30 (KHTML, like Gecko) Version/4.0 "
            "Mobile Safari/534.30" % (pick(rng, ["4.0.4", "4.1.2", "4.2.2", "4.4.2"]), loc, pick(rng, ["GT-I9300",
                                      "GT-S5830", "HTC One X", "LG-P880", "Xperia Z"]), alnum(rng, 6).upper()),
            "Mozilla/5.0 (Linux; U; Android %s; %s; %s Build/%s) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 "
            "Chrome/78.0.3904.108 UCBrowser/13.%d.%d.%d Mobile Safari/537.36" % (android_v(rng), loc,
                                                                                 pick(rng, ANDROID_DEVICES),
                                                                                 build_id(rng), rng.randint(0, 6),
                                                                                 rng.randint(0, 9), rng.randint(1000, 1400)),
            "UCWEB/2.0 (Java; U; MIDP-2.0; %s; NokiaC3-00) U2/1.0.0 UCBrowser/9.5.0.449 U2/1.0.0 Mobile" % loc,
            "Mozilla/5.0 (BlackBerry; U; BlackBerry 9900; %s) AppleWebKit/534.11+ (KHTML, like Gecko) "
            "Version/7.1.0.%d Mobile Safari/534.11+" % (loc, rng.randint(100, 800)),
            "Opera/9.80 (Android 2.3.%d; Linux; Opera Mobi/ADR-%d) Presto/2.11.355 Version/12.10" % (
                rng.randint(3, 7), rng.randint(1200000000, 1309999999)),
            "Mozilla/5.0 (Linux; U; Android %s; %s; %s Build/%s) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 "
            "Chrome/%s Mobile Safari/537.36 %s" % (android_v(rng), loc, pick(rng, ANDROID_DEVICES), build_id(rng),
                                                   chrome_v(rng), pick(rng, ["PHX/11.%d" % rng.randint(1, 9),
                                                                              "OPR/%d.0.2254.%d" % (rng.randint(60, 80),
                                                                                                    rng.randint(10, 99)),
                                                                              "VivoBrowser/10.%d.%d.0" % (
                                                                                  rng.randint(0, 9), rng.randint(0, 9))])),
        ])
    if c < 0.8:
        return pick(rng, [
            "Mozilla/5.0 (Symbian/3; Series60/5.2 NokiaN8-00/012.002; Profile/MIDP-2.1 Configuration/CLDC-1.1 ) "
            "AppleWebKit/533.4 (KHTML, like Gecko) NokiaBrowser/7.3.0 Mobile Safari/533.4 3gpp-gba",
            "Nokia6300/2.0 (07.21) Profile/MIDP-2.0 Configuration/CLDC-1.1",
            "Mozilla/5.0 (Mobile; LYF/F300B/LYF-F300B-001-01-15-130718-i; Android; rv:48.0) Gecko/48.0 "
            "Firefox/48.0 KAIOS/2.5",
            "Mozilla/5.0 (Mobile; Nokia 8110 4G; rv:48.0) Gecko/48.0 Firefox/48.0 KAIOS/2.5.%d" % rng.randint(0, 4),
            "Mozilla/5.0 (compatible; MSIE 10.0; Windows Phone 8.0; Trident/6.0; IEMobile/10.0; ARM; Touch; NOKIA; "
            "Lumia %d)" % pick(rng, [520, 620, 920, 1020]),
            "Mozilla/5.0 (SMART-TV; Linux; Tizen %d.0) AppleWebKit/537.36 (KHTML, like Gecko) %s/%d.0 TV "
            "Safari/537.36" % (rng.randint(4, 7), pick(rng, ["SamsungBrowser/2.2", "Version/5.0"]), rng.randint(4, 7)),
            "Mozilla/5.0 (Web0S; Linux/SmartTV) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%s Safari/537.36 "
            "WebAppManager" % chrome_v(rng),
            "Mozilla/5.0 (PlayStation; PlayStation 5/%d.%02d) AppleWebKit/605.1.15 (KHTML, like Gecko)" % (
                rng.randint(1, 8), rng.randint(0, 60)),
            "Mozilla/5.0 (Nintendo Switch; WifiWebAuthApplet) AppleWebKit/606.4 (KHTML, like Gecko) NF/6.0.1.15.4 "
            "NintendoBrowser/5.1.0.20393",
            "Mozilla/5.0 (X11; Linux armv7l) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%s Safari/537.36 "
            "CrKey/1.%d.%d" % (chrome_v(rng), rng.randint(40, 56), rng.randint(100000, 300000)),
        ])
    return ("Mozilla/5.0 (iPhone; CPU iPhone OS %s like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) %s "
            "Mobile/15E148 Safari/604.1" % (ios_v(rng), pick(rng, ["CriOS/%s" % chrome_v(rng, False),
                                                                   "FxiOS/%d.0" % rng.randint(100, 121),
                                                                   "EdgiOS/%s" % chrome_v(rng, False),
                                                                   "OPT/4.%d.%d" % (rng.randint(0, 5), rng.randint(0, 9)),
                                                                   "DuckDuckGo/7", "Version/17.0 YaBrowser/23.11.%d.%d" % (
                                                                       rng.randint(0, 9), rng.randint(100, 999))])))


def ua_in_app(rng):
    iphone = ("Mozilla/5.0 (iPhone; CPU iPhone OS %s like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "Mobile/15E148" % ios_v(rng))
    android = ("Mozilla/5.0 (Linux; Android %s; %s Build/%s; wv) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 "
               "Chrome/%s Mobile Safari/537.36" % (android_v(rng), pick(rng, ANDROID_DEVICES), build_id(rng),
                                                   chrome_v(rng, False)))
    loc_u = lang(rng, "under")
    model = pick(rng, ["iPhone12,1", "iPhone13,2", "iPhone14,5", "iPhone15,3", "iPhone16,2", "iPhone11,8"])
    return pick(rng, [
        iphone + " [FBAN/FBIOS;FBDV/%s;FBMD/iPhone;FBSN/iOS;FBSV/%s;FBSS/3;FBID/phone;FBLC/%s;FBOP/5;FBRV/%d]" % (
            model, ios_v(rng, "."), loc_u, rng.randint(100000000, 999999999)),
        android + " [FB_IAB/FB4A;FBAV/%d.0.0.%d.%d;]" % (rng.randint(380, 450), rng.randint(10, 60), rng.randint(10, 120)),
        iphone + " Instagram %d.0.0.%d.%d (%s; iOS %s; %s; %s; scale=3.00; 1170x2532; %d)" % (
            rng.randint(250, 310), rng.randint(10, 40), rng.randint(100, 130), model, ios_v(rng), loc_u,
            lang(rng, "plain"), rng.randint(400000000, 550000000)),
        android + " Instagram %d.0.0.%d.%d Android (%d/%s; 420dpi; 1080x2340; samsung; %s; a53x; s5e8825; %s; %d)" % (
            rng.randint(250, 310), rng.randint(10, 40), rng.randint(100, 130), rng.randint(26, 34), android_v(rng),
            pick(rng, ANDROID_DEVICES), loc_u, rng.randint(400000000, 550000000)),
        iphone + " MicroMessenger/8.0.%d(0x18002%03x) NetType/%s Language/%s" % (
            rng.randint(30, 45), rng.randint(0, 4095), pick(rng, ["WIFI", "4G", "5G"]), pick(rng, ["zh_CN", "zh_TW", "en"])),
        android + " Line/13.%d.%d" % (rng.randint(0, 21), rng.randint(0, 3)),
        iphone + " Twitter for iPhone/10.%d" % rng.randint(0, 30),
        iphone + " [LinkedInApp]/9.%d.%d" % (rng.randint(20, 29), rng.randint(1000, 9999)),
        iphone + " musical_ly_%d.%d.0 JsSdk/2.0 NetType/WIFI Channel/App Store ByteLocale/%s Region/%s" % (
            rng.randint(28, 33), rng.randint(0, 9), lang(rng, "short"), pick(rng, COUNTRIES)),
        "Snapchat/12.%d.0.%d (%s; iOS %s; gzip)" % (rng.randint(40, 70), rng.randint(10, 60), model, ios_v(rng, ".")),
        iphone + " [Pinterest/iOS]",
        iphone + " GSA/%d.0.%d Mobile/15E148 Safari/604.1" % (rng.randint(250, 300), rng.randint(500000000, 599999999)),
        android + " GoogleApp/14.%d.%d.%d.arm64" % (rng.randint(0, 50), rng.randint(0, 30), rng.randint(10, 40)),
        iphone + " Safari Line/13.%d.0 LIFF" % rng.randint(0, 21),
        android + " KAKAOTALK 10%d%02d%02d" % (rng.randint(1, 5), rng.randint(0, 9), rng.randint(0, 9)),
        iphone + " NAVER(inapp; search; %d; 12.%d.%d; 14PRO)" % (rng.randint(1000, 2000), rng.randint(0, 9), rng.randint(0, 9)),
        android + " [Pinterest/Android]",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Teams/1.6.00.%d Chrome/%s "
        "Electron/%d.%d.%d Safari/537.36" % (rng.randint(10000, 40000), chrome_v(rng, False), rng.randint(19, 28),
                                             rng.randint(0, 5), rng.randint(0, 20)),
        "Microsoft Office/16.0 (Windows NT 10.0; Microsoft Outlook 16.0.%d; Pro)" % rng.randint(10000, 17999),
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Slack/4.%d.%d "
        "Chrome/%s Electron/%d.0.0 Safari/537.36 Sonic Slack_SSB/4.%d.%d" % (
            rng.randint(29, 36), rng.randint(100, 200), chrome_v(rng, False), rng.randint(20, 28), rng.randint(29, 36),
            rng.randint(100, 200)),
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:115.0) Gecko/20100101 Thunderbird/115.%d.%d" % (
            rng.randint(0, 6), rng.randint(0, 3)),
    ])


def ua_crawler(rng):
    n = rng.randint(1, 9999)
    return pick(rng, [
        "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
        "Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%s "
        "Mobile Safari/537.36 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)" % chrome_v(rng, False),
        "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Googlebot/2.1; +http://www.google.com/bot.html) "
        "Chrome/%s Safari/537.36" % chrome_v(rng, False),
        "Googlebot-Image/1.0", "AdsBot-Google (+http://www.google.com/adsbot.html)", "Mediapartners-Google",
        "FeedFetcher-Google; (+http://www.google.com/feedfetcher.html)",
        "APIs-Google (+https://developers.google.com/webmasters/APIs-Google.html)",
        "Mozilla/5.0 (compatible; Google-InspectionTool/1.0)",
        "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
        "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm) "
        "Chrome/%s Safari/537.36" % chrome_v(rng, False),
        "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)",
        "Mozilla/5.0 (compatible; YandexImages/3.0; +http://yandex.com/bots)",
        "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)",
        "DuckDuckBot/1.1; (+http://duckduckgo.com/duckduckbot.html)",
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/13.1.1 "
        "Safari/605.1.15 (Applebot/0.1; +http://www.apple.com/go/applebot)",
        "Sogou web spider/4.0(+http://www.sogou.com/docs/help/webmasters.htm#07)",
        "Mozilla/5.0 (compatible; Yeti/1.1; +http://naver.me/spd)",
        "Mozilla/5.0 (compatible; SeznamBot/4.0; +https://o-seznam.cz/napoveda/vyhledavani/en/seznambot-crawler/)",
        "Mozilla/5.0 (Linux; Android 7.0;) AppleWebKit/537.36 (KHTML, like Gecko) Mobile Safari/537.36 (compatible; "
        "PetalBot;+https://webmaster.petalsearch.com/site/petalbot)",
        "Mozilla/5.0 (compatible; Yahoo! Slurp; http://help.yahoo.com/help/us/ysearch/slurp)",
        "Mozilla/5.0 (compatible; Qwantify/2.4w; +https://www.qwant.com/)/2.4w",
        "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)",
        "facebookexternalhit/1.1;line-poker/1.0", "facebookcatalog/1.0", "Twitterbot/1.0",
        "LinkedInBot/1.0 (compatible; Mozilla/5.0; Apache-HttpClient +http://www.linkedin.com)",
        "Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)", "Slack-ImgProxy (+https://api.slack.com/robots)",
        "Mozilla/5.0 (compatible; Discordbot/2.0; +https://discordapp.com)", "WhatsApp/2.%d.%d.%d A" % (
            rng.randint(20, 24), rng.randint(1, 25), rng.randint(1, 80)),
        "WhatsApp/2.%d.%d.%d i" % (rng.randint(20, 24), rng.randint(1, 25), rng.randint(1, 80)),
        "TelegramBot (like TwitterBot)", "Pinterestbot/1.0 (+http://www.pinterest.com/bot.html)",
        "Mozilla/5.0 (compatible; redditbot/1.0; +http://www.reddit.com/feedback)",
        "Mozilla/5.0 (compatible; Embedly/0.2; +http://support.embed.ly/)", "SkypeUriPreview Preview/0.5",
        "Iframely/1.3.1 (+https://iframely.com/docs/about)", "vkShare; +http://vk.com/dev/Share",
        "Mastodon/4.%d.%d (http.rb/5.1.1; +https://%s/) Bot" % (rng.randint(0, 2), rng.randint(0, 9),
                                                                 pick(rng, ["mastodon.social", "fosstodon.org",
                                                                            "mstdn.jp", "chaos.social"])),
        "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)",
        "Mozilla/5.0 (compatible; SemrushBot/7~bl; +http://www.semrush.com/bot.html)",
        "Mozilla/5.0 (compatible; MJ12bot/v1.4.8; http://mj12bot.com/)",
        "Mozilla/5.0 (compatible; DotBot/1.2; +https://opensiteexplorer.org/dotbot; help@moz.com)",
        "CCBot/2.0 (https://commoncrawl.org/faq/)",
        "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.%d; +https://openai.com/gptbot)" % (
            rng.randint(0, 2)),
        "Mozilla/5.0 (compatible; archive.org_bot +http://archive.org/details/archive.org_bot)",
        "ia_archiver (+http://www.alexa.com/site/help/webmasters; crawler@alexa.com)",
        "Mozilla/5.0 (compatible; Bytespider; spider-feedback@bytedance.com)",
        "Mozilla/5.0 (compatible; coccocbot-web/1.0; +http://help.coccoc.com/searchengine)",
        "Mozilla/5.0 (compatible; MojeekBot/0.11; +https://www.mojeek.com/bot.html)",
        "Screaming Frog SEO Spider/19.%d" % rng.randint(0, 8),
        "Mozilla/5.0 (compatible; SiteAuditBot/0.97; +http://www.semrush.com/bot.html)",
        "Mozilla/5.0 (compatible; DataForSeoBot/1.0; +https://dataforseo.com/dataforseo-bot)",
        "Mozilla/5.0 (compatible; BLEXBot/1.0; +http://webmeup-crawler.com/)",
        "Mozilla/5.0 (compatible; Amazonbot/0.1; +https://developer.amazon.com/support/amazonbot) bot %d" % n,
    ])


def ua_feed(rng):
    subs = rng.randint(1, 4000)
    return pick(rng, [
        "Feedly/1.0 (+http://www.feedly.com/fetcher.html; %d subscribers; like FeedFetcher-Google)" % subs,
        "NewsBlur Feed Fetcher - %d subscribers - https://www.newsblur.com/site/%d/%s (Mozilla/5.0 (Macintosh; Intel "
        "Mac OS X 10_13_1) AppleWebKit/603.1.30 (KHTML, like Gecko) Version/10.1 Safari/603.1.30)" % (
            subs, rng.randint(1000, 9999999), slug(rng)),
        "Inoreader/1.0 (+http://www.inoreader.com/feed-fetcher; %d subscribers; )" % subs,
        "Feedbin feed-id:%d - %d subscribers" % (rng.randint(1000, 3000000), subs),
        "Tiny Tiny RSS/%d.%02d-%s (https://tt-rss.org/)" % (rng.randint(19, 23), rng.randint(1, 12), hexs(rng, 10)),
        "FreshRSS/1.%d.%d (Linux; https://freshrss.org)" % (rng.randint(18, 23), rng.randint(0, 3)),
        "Mozilla/5.0 (compatible; Miniflux/2.0.%d; +https://miniflux.app)" % rng.randint(30, 51),
        "NetNewsWire (RSS Reader; https://netnewswire.com/)",
        "Podcasts/%d.%d CFNetwork/%d.0.%d Darwin/%d.%d.0" % (rng.randint(1500, 1700), rng.randint(1, 9),
                                                             rng.randint(1300, 1500), rng.randint(1, 9),
                                                             rng.randint(21, 23), rng.randint(0, 6)),
        "Overcast/1.0 Podcast Sync (+http://overcast.fm/; %d subscribers; feed-id=%d)" % (subs, rng.randint(100000, 3000000)),
        "Feedspot/1.0 (+https://www.feedspot.com/fs/fetcher; like FeedFetcher-Google)",
        "Spotify/1.0", "PocketCasts/1.0 (Pocket Casts Feed Parser; +http://pocketcasts.com/)",
        "Mozilla/5.0 (compatible; theoldreader.com; %d subscribers; feed-id=%s)" % (subs, hexs(rng, 24)),
        "rss2email/3.%d (https://github.com/rss2email/rss2email)" % rng.randint(9, 14),
        "Akregator/5.%d.%d; syndication" % (rng.randint(18, 24), rng.randint(0, 3)),
        "Liferea/1.%d.%d (Linux; %s; https://lzone.de/liferea/) AppleWebKit (KHTML, like Gecko)" % (
            rng.randint(12, 15), rng.randint(0, 9), lang(rng, "under") + ".UTF-8"),
    ])


def ua_monitor(rng):
    return pick(rng, [
        "Mozilla/5.0+(compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)",
        "Pingdom.com_bot_version_1.4_(http://www.pingdom.com/)",
        "Mozilla/5.0 (compatible; Pingdom/1.%d; +https://www.pingdom.com/)" % rng.randint(0, 9),
        "Site24x7", "kube-probe/1.%d" % rng.randint(22, 29), "ELB-HealthChecker/2.0", "GoogleHC/1.0",
        "Prometheus/2.%d.%d" % (rng.randint(40, 49), rng.randint(0, 3)),
        "Blackbox Exporter/0.%d.0" % rng.randint(20, 25), "Zabbix", "Go-http-client/1.1 (Zabbix agent 2)",
        "check_http/v2.3.%d (monitoring-plugins 2.3.%d)" % (rng.randint(0, 5), rng.randint(0, 5)),
        "Datadog/Synthetics", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%s "
        "Safari/537.36 DatadogSynthetics" % chrome_v(rng, False),
        "Better Uptime Bot Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/%s Safari/537.36" % chrome_v(rng, False),
        "NewRelicPinger/1.0 (%d)" % rng.randint(100000, 9999999),
        "Amazon-Route53-Health-Check-Service (ref %s; report http://amzn.to/1vsZADi)" % uid(rng),
        "Consul Health Check", "Icinga/2.%d.%d" % (rng.randint(10, 14), rng.randint(0, 5)),
        "StatusCake", "Mozilla/5.0 (compatible; Checkly/1.0; +https://www.checklyhq.com)",
        "Mozilla/5.0 (compatible; Uptime-Kuma/1.%d.%d)" % (rng.randint(18, 23), rng.randint(0, 11)),
        "Gatus/1.0", "Sentry/%d.%d.0 (https://sentry.io)" % (rng.randint(22, 24), rng.randint(1, 12)),
        "AppDynamics-Synthetic", "HetrixTools Uptime Monitoring Bot. https://hetrix.tools/uptime-monitoring-bot.html",
        "Mozilla/5.0 (compatible; Cloudflare-Healthchecks/1.0; +https://www.cloudflare.com/; healthcheck-id: %s)" % hexs(rng, 16),
        "Mozilla/5.0 (compatible; monitis - premium monitoring service; http://www.monitis.com)",
    ])


def ua_library(rng):
    return pick(rng, [
        "curl/7.%d.%d" % (rng.randint(58, 88), rng.randint(0, 1)), "curl/8.%d.%d" % (rng.randint(0, 5), rng.randint(0, 1)),
        "Wget/1.%d.%d" % (rng.randint(19, 21), rng.randint(1, 4)), "Wget/1.21.3 (linux-gnu)",
        "python-requests/2.%d.%d" % (rng.randint(22, 31), rng.randint(0, 3)), "Python-urllib/3.%d" % rng.randint(6, 12),
        "python-httpx/0.%d.%d" % (rng.randint(18, 26), rng.randint(0, 3)),
        "Python/3.%d aiohttp/3.%d.%d" % (rng.randint(8, 12), rng.randint(7, 9), rng.randint(0, 5)),
        "Go-http-client/1.1", "Go-http-client/2.0", "okhttp/4.%d.%d" % (rng.randint(9, 12), rng.randint(0, 3)),
        "okhttp/3.%d.%d" % (rng.randint(10, 14), rng.randint(0, 9)),
        "Dalvik/2.1.0 (Linux; U; Android %s; %s Build/%s)" % (android_v(rng), pick(rng, ANDROID_DEVICES), build_id(rng)),
        "%s/%d.%d.%d (iPhone; iOS %s; Scale/3.00)" % (pick(rng, ["ShopApp", "Foodies", "MyBank", "Weather", "Tracker"]),
                                                     rng.randint(1, 9), rng.randint(0, 20), rng.randint(0, 99),
                                                     ios_v(rng, ".")),
        "%s/%d CFNetwork/%d.%d.%d Darwin/%d.%d.0" % (pick(rng, ["ShopApp", "Foodies", "MyBank", "Ticketing"]),
                                                     rng.randint(100, 9999), rng.randint(1300, 1500), rng.randint(0, 9),
                                                     rng.randint(0, 9), rng.randint(21, 23), rng.randint(0, 6)),
        "Alamofire/5.%d.%d" % (rng.randint(4, 8), rng.randint(0, 9)), "Java/%s" % pick(rng, ["1.8.0_392", "11.0.21", "17.0.9", "21.0.1"]),
        "Apache-HttpClient/4.5.%d (Java/17.0.%d)" % (rng.randint(10, 14), rng.randint(1, 9)),
        "Apache-HttpClient/5.2.%d (Java/21.0.1)" % rng.randint(1, 3),
        "axios/1.%d.%d" % (rng.randint(3, 6), rng.randint(0, 7)), "axios/0.27.2",
        "node-fetch/1.0 (+https://github.com/bitinn/node-fetch)", "node-fetch", "undici", "node",
        "got (https://github.com/sindresorhus/got)", "Dart/3.%d (dart:io)" % rng.randint(0, 2),
        "libwww-perl/6.%d" % rng.randint(60, 76), "PostmanRuntime/7.%d.%d" % (rng.randint(29, 36), rng.randint(0, 3)),
        "insomnia/2023.%d.%d" % (rng.randint(1, 5), rng.randint(0, 8)), "GuzzleHttp/7", "Ruby",
        "Faraday v2.%d.%d" % (rng.randint(5, 8), rng.randint(0, 11)), "RestSharp/110.2.0.0",
        "Mozilla/5.0 (Windows NT; Windows NT 10.0; %s) WindowsPowerShell/5.1.%d.%d" % (
            lang(rng, "plain"), rng.randint(17763, 22621), rng.randint(1, 3900)),
        "Mozilla/5.0 (Windows NT 10.0; Microsoft Windows 10.0.19045; %s) PowerShell/7.%d.%d" % (
            lang(rng, "plain"), rng.randint(2, 4), rng.randint(0, 9)),
        "WordPress/6.%d.%d; https://%s" % (rng.randint(0, 4), rng.randint(0, 3), pick(rng, HOSTS)),
        "Symfony HttpClient/Curl", "reqwest/0.11.%d" % rng.randint(10, 23), "Jersey/2.%d (HttpUrlConnection 17.0.2)" % (
            rng.randint(30, 41)), "Apache-CXF/3.5.%d" % rng.randint(1, 7), "HTTPie/3.2.%d" % rng.randint(1, 2),
        "Deno/1.%d.%d" % (rng.randint(30, 39), rng.randint(0, 5)), "Bun/1.0.%d" % rng.randint(1, 20),
        "ktor-client", "Ktor client", "Mozilla/5.0 (compatible; Zapier)", "IFTTT-Protocol/v1",
        "Microsoft Office Word 2014", "ms-office; MSOffice 16", "git/2.%d.%d" % (rng.randint(30, 43), rng.randint(0, 3)),
        "Debian APT-HTTP/1.3 (2.6.%d)" % rng.randint(0, 1), "pip/23.%d.%d {\"installer\":{\"name\":\"pip\"}}" % (
            rng.randint(0, 3), rng.randint(0, 1)),
        "npm/10.%d.%d node/v20.%d.%d linux x64 workspaces/false" % (rng.randint(0, 2), rng.randint(0, 9),
                                                                     rng.randint(0, 10), rng.randint(0, 1)),
        "Stripe/1.0 (+https://stripe.com/docs/webhooks)", "GitHub-Hookshot/%s" % hexs(rng, 7),
        "Slack-Ssl-Check/1.0 (+https://api.slack.com/robots)", "Shopify-Captain-Hook",
    ])


UA_MAKERS = [(25, ua_desktop), (25, ua_phone), (12, ua_in_app), (16, ua_crawler), (6, ua_feed), (6, ua_monitor),
             (10, ua_library)]


def _ua_request(rng, ua):
    kind = rng.random()
    if "bot" in ua.lower() or "spider" in ua.lower() or "crawler" in ua.lower():
        target = pick(rng, ["/robots.txt", "/sitemap.xml", "/", "/products/%s" % slug(rng), "/blog/%s" % slug(rng),
                            "/sitemap-products-%d.xml" % rng.randint(1, 40), "/category/%s?page=%d" % (
                                pick(rng, WORDS), rng.randint(2, 9))])
    elif any(w in ua for w in ("Feed", "RSS", "rss", "Podcast", "subscribers", "Akregator", "Spotify")):
        target = pick(rng, ["/feed.xml", "/rss", "/blog/atom.xml", "/podcast/feed.rss", "/feeds/%s.xml" % pick(rng, WORDS)])
    elif kind < 0.15:
        target = pick(rng, ["/healthz", "/status", "/api/v1/ping", "/", "/login"])
    elif kind < 0.5:
        target = pick(rng, ["/", "/products/%s" % slug(rng), "/search?q=%s" % enc(pick(rng, WORDS), "form"),
                            "/c/%s?page=%d&sort=price_asc" % (pick(rng, WORDS), rng.randint(1, 9)),
                            "/static/app.%s.js" % hexs(rng, 8), "/images/%s.webp" % slug(rng), "/account/orders",
                            "/api/v1/items?page=%d&per_page=50" % rng.randint(1, 20)])
    else:
        target = "/" + "/".join(slug(rng) for _ in range(rng.randint(1, 3)))
    lang_h = pick(rng, LOCALES)
    headers = [("Accept-Language", "%s,%s;q=0.9" % (lang_h, lang_h.split("-")[0]))] if rng.random() < 0.3 else []
    return "user-agent", ua, lambda rid: pl.build("GET", target, headers=headers, request_id=rid, user_agent=ua)


def user_agent_items(rng, n=1500):
    makers = [(w, (lambda r, f=f: _ua_request(r, f(r)))) for w, f in UA_MAKERS]
    return generate(rng, makers, n, tries=6)


# ---- API query strings

def _jsonapi(rng):
    res = pick(rng, ["articles", "products", "orders", "people", "comments", "tickets", "invoices"])
    pairs = []
    for _ in range(rng.randint(1, 3)):
        k, v = pick(rng, [("status", pick(rng, ["published", "draft", "active", "open,closed"])),
                          ("author", str(rng.randint(1, 900))), ("created_at][gte", iso_date(rng)),
                          ("tag", pick(rng, WORDS)), ("price][lt", str(rng.randint(10, 500))),
                          ("search", pick(rng, WORDS) + " " + pick(rng, WORDS)), ("id", ",".join(str(rng.randint(1, 99)) for _ in range(3))),
                          ("category.slug", pick(rng, WORDS))])
        pairs.append(("filter[%s]" % k, v))
    pairs.append(("sort", ",".join(pick(rng, ["-created", "title", "-updated_at", "name", "-price", "position"])
                                   for _ in range(rng.randint(1, 2)))))
    pairs += [("page[number]", str(rng.randint(1, 40))), ("page[size]", pick(rng, ["10", "20", "25", "50", "100"]))]
    if rng.random() < 0.6:
        pairs.append(("include", pick(rng, ["author", "author,comments", "comments.author", "line_items.product"])))
    if rng.random() < 0.5:
        pairs.append(("fields[%s]" % res, pick(rng, ["title,body", "name,price,sku", "title,created,author"])))
    rng.shuffle(pairs)
    return "/api/%s?%s" % (res, query(pairs, pick(rng, ["strict", "browser"]), rng.random() < 0.5))


def _ransack(rng):
    pairs = [("q[%s]" % pick(rng, ["status_eq", "name_cont", "email_cont", "created_at_gteq", "total_lteq", "id_in][",
                                   "customer_name_or_email_cont", "state_not_eq", "title_start"]),
              pick(rng, [pick(rng, WORDS), iso_date(rng), str(rng.randint(1, 999)), pick(rng, USERS) + "@example.org",
                         "O'Brien", "paid"]))
             for _ in range(rng.randint(1, 3))]
    pairs.append(("q[s]", pick(rng, ["created_at desc", "name asc", "total desc", "updated_at asc"])))
    pairs += [("page", str(rng.randint(1, 30))), ("per_page", pick(rng, ["25", "50", "100"]))]
    if rng.random() < 0.3:
        pairs.insert(0, ("utf8", "\u2713"))
    return "/admin/%s?%s" % (pick(rng, ["orders", "users", "products", "posts"]), query(pairs, pick(rng, ["form", "strict"]),
                                                                                       rng.random() < 0.4))


def _django(rng):
    pairs = []
    for _ in range(rng.randint(1, 4)):
        pairs.append(pick(rng, [("search", pick(rng, WORDS) + " " + pick(rng, WORDS)),
                                ("ordering", pick(rng, ["-date", "price", "-price,name", "created"])),
                                ("price__gte", str(rng.randint(1, 100))), ("price__lte", str(rng.randint(100, 900))),
                                ("category__slug", pick(rng, WORDS)), ("created__date__range", "%s,%s" % (iso_date(rng), iso_date(rng))),
                                ("is_active", pick(rng, ["true", "false", "1"])), ("tags__name__in", "%s,%s" % (pick(rng, WORDS), pick(rng, WORDS))),
                                ("author__username", pick(rng, USERS)), ("format", "json"), ("fields", "id,name,price"),
                                ("expand", "owner"), ("name__icontains", pick(rng, WORDS)), ("status", "pending")]))
    pairs += [("limit", pick(rng, ["10", "24", "50"])), ("offset", str(rng.randint(0, 40) * 10))]
    return "/api/%s/?%s" % (pick(rng, ["products", "articles", "events", "users", "orders"]), query(pairs, pick(rng, ["form", "strict", "browser"])))


def _odata(rng):
    field = pick(rng, ["Name", "Category/Name", "City", "Status", "displayName", "mail", "subject"])
    conds = [pick(rng, ["Price gt %d" % rng.randint(1, 100), "Price le %d.%02d" % (rng.randint(1, 500), rng.randint(0, 99)),
                        "%s eq '%s'" % (field, pick(rng, WORDS + ["O''Neil", "Books", "Active"])),
                        "contains(%s,'%s')" % (field, pick(rng, WORDS)), "startswith(%s,'%s')" % (field, pick(rng, "abcdefgh")),
                        "year(OrderDate) eq %d" % rng.randint(2019, 2025), "receivedDateTime ge %s" % iso_date(rng, True, "Z"),
                        "Discontinued eq false", "not endswith(mail,'@example.com')", "Quantity ne null",
                        "Tags/any(t: t eq '%s')" % pick(rng, WORDS), "Id in (%d, %d, %d)" % tuple(rng.randint(1, 99) for _ in range(3))])
             for _ in range(rng.randint(1, 3))]
    expr = (" %s " % pick(rng, ["and", "and", "or"])).join(conds)
    pairs = [("$filter", expr)]
    if rng.random() < 0.7:
        pairs.append(("$orderby", pick(rng, ["Name", "Price desc", "Price desc,Name", "displayName", "receivedDateTime desc"])))
    pairs += [("$top", str(rng.randint(5, 100))), ("$skip", str(rng.randint(0, 20) * 10))] if rng.random() < 0.7 else []
    if rng.random() < 0.6:
        pairs.append(("$select", pick(rng, ["ID,Name,Price", "displayName,mail,jobTitle", "subject,from,receivedDateTime"])))
    if rng.random() < 0.4:
        pairs.append(("$expand", pick(rng, ["Category", "Orders($select=ID,Total)", "Supplier($select=Name;$top=1)",
                                             "attachments"])))
    if rng.random() < 0.3:
        pairs.append(("$count", "true"))
    path = pick(rng, ["/odata/Products", "/odata/v4/Orders", "/v1.0/users", "/v1.0/me/messages", "/api/data/v9.2/accounts",
                      "/sap/opu/odata/sap/ZSALES_SRV/OrderSet", "/odata/Customers"])
    return path + "?" + "&".join(k + "=" + enc(v, pick(rng, ["strict", "browser"])) for k, v in pairs)


def _strapi(rng):
    pairs = []
    for _ in range(rng.randint(1, 3)):
        f, op, v = pick(rng, [("title", "$containsi", pick(rng, WORDS)), ("publishedAt", "$notNull", "true"),
                              ("price", "$lte", str(rng.randint(10, 900))), ("slug", "$eq", slug(rng)),
                              ("category][name", "$in][0", pick(rng, WORDS)), ("createdAt", "$gte", iso_date(rng, True, "Z")),
                              ("author][username", "$eqi", pick(rng, USERS))])
        pairs.append(("filters[%s][%s]" % (f, op), v))
    pairs += [("sort[0]", pick(rng, ["publishedAt:desc", "title:asc", "price:asc"])),
              ("pagination[page]", str(rng.randint(1, 20))), ("pagination[pageSize]", pick(rng, ["10", "25", "100"]))]
    if rng.random() < 0.6:
        pairs.append(("populate", pick(rng, ["*", "author,cover", "deep"])))
    if rng.random() < 0.3:
        pairs.append(("locale", lang(rng, "short")))
    return "/api/%s?%s" % (pick(rng, ["articles", "products", "pages", "events"]), query(pairs, "strict", rng.random() < 0.5))


def _directus(rng):
    pairs = [("filter[%s][%s]" % (pick(rng, ["status", "date_created", "title", "owner"]),
                                  pick(rng, ["_eq", "_neq", "_gte", "_contains", "_in", "_null"])),
              pick(rng, ["published", "$NOW(-7 days)", pick(rng, WORDS), "$CURRENT_USER", "draft,review", "true"]))
             for _ in range(rng.randint(1, 2))]
    pairs += [("sort", pick(rng, ["-date_created", "title", "sort,-id"])), ("limit", str(rng.randint(5, 100))),
              ("fields", pick(rng, ["*", "*,author.name", "id,title,cover.*", "*.*"]))]
    if rng.random() < 0.3:
        pairs.append(("meta", "total_count,filter_count"))
    return "/items/%s?%s" % (pick(rng, ["articles", "projects", "customers"]), query(pairs, pick(rng, ["strict", "browser"]),
                                                                                 rng.random() < 0.5))


def _parse(rng):
    where = pick(rng, [{"score": {"$gte": rng.randint(100, 2000)}},
                       {"playerName": {"$in": [pick(rng, USERS), pick(rng, USERS)]}},
                       {"createdAt": {"$gt": {"__type": "Date", "iso": iso_date(rng, True, "Z")}}},
                       {"status": "active", "age": {"$lt": rng.randint(18, 90)}},
                       {"tags": {"$all": [pick(rng, WORDS), pick(rng, WORDS)]}},
                       {"post": {"__type": "Pointer", "className": "Post", "objectId": alnum(rng, 10)}}])
    pairs = [("where", json.dumps(where, separators=(",", ":")))]
    pairs += [("order", pick(rng, ["-score", "createdAt", "-updatedAt,name"])), ("limit", str(rng.randint(10, 100)))]
    if rng.random() < 0.5:
        pairs += [("skip", str(rng.randint(0, 20) * 10)), ("keys", "score,playerName")]
    return "/parse/classes/%s?%s" % (pick(rng, ["GameScore", "Post", "Comment", "_User"]), query(pairs, "strict"))


def _search_engine(rng):
    w1, w2 = pick(rng, WORDS), pick(rng, WORDS)
    c = rng.random()
    if c < 0.35:  # Lucene query syntax in an Elasticsearch URI search
        q = pick(rng, ['title:(%s AND %s)' % (w1, w2), '%s OR %s' % (w1, w2), 'price:[%d TO %d]' % (rng.randint(1, 50), rng.randint(51, 500)),
                       'name:"%s %s" AND NOT status:draft' % (w1, w2), 'tags:%s*' % w1[:4], '+%s -%s' % (w1, w2),
                       'created:>=%s' % iso_date(rng), '%s~2' % w1, 'user.id:%s' % pick(rng, USERS)])
        pairs = [("q", q), ("sort", pick(rng, ["price:asc", "_score", "date:desc"])), ("size", str(rng.randint(10, 50))),
                 ("from", str(rng.randint(0, 10) * 10))]
        return "/%s/_search?%s" % (pick(rng, ["products", "logs-2024.03", "articles"]), query(pairs, pick(rng, ["strict", "form"])))
    if c < 0.65:  # Solr
        pairs = [("q", pick(rng, ['name:"%s %s"' % (w1, w2), '%s OR description:%s' % (w1, w2), '*:*', 'text:%s' % w1])),
                 ("fq", pick(rng, ["inStock:true", "price:[* TO %d]" % rng.randint(10, 500), "cat:%s" % w1,
                                   "date:[NOW-7DAYS TO NOW]", "{!tag=brand}brand:(%s OR %s)" % (w1, w2)])),
                 ("sort", pick(rng, ["score desc,price asc", "price asc", "date desc"])), ("rows", str(rng.randint(10, 50))),
                 ("start", str(rng.randint(0, 10) * 10)), ("fl", "id,name,price,score"), ("wt", "json")]
        if rng.random() < 0.5:
            pairs += [("facet", "true"), ("facet.field", "{!ex=brand}brand"), ("defType", "edismax"), ("qf", "name^2 description")]
        return "/solr/%s/select?%s" % (pick(rng, ["products", "catalog", "docs"]), query(pairs, pick(rng, ["strict", "form"])))
    # JQL, GitHub and Sentry search: query languages in a parameter
    return pick(rng, [
        "/rest/api/2/search?" + query([("jql", 'project = %s AND status in ("In Progress", "To Do") AND assignee = '
                                              'currentUser() ORDER BY priority DESC, updated DESC' % pick(rng, ["WEB", "OPS", "APP"])),
                                       ("startAt", str(rng.randint(0, 5) * 50)), ("maxResults", "50"),
                                       ("fields", "summary,status,assignee")], pick(rng, ["strict", "form"])),
        "/rest/api/3/search?" + query([("jql", 'labels = %s AND created >= -%dd AND text ~ "%s"' % (w1, rng.randint(1, 30), w2))]),
        "/search/issues?" + query([("q", "repo:%s/%s is:issue is:open label:bug created:>%s" % (pick(rng, USERS), w1, iso_date(rng))),
                                   ("sort", "updated"), ("order", "desc"), ("per_page", "30")], "form"),
        "/api/0/organizations/%s/issues/?" % w1 + query([("query", "is:unresolved level:error %s" % w2),
                                                         ("statsPeriod", pick(rng, ["24h", "14d"])), ("project", str(rng.randint(1, 99)))]),
        "/api/v1/query_range?" + query([("query", 'sum(rate(http_requests_total{job="%s",status=~"5.."}[5m])) by (instance)' % w1),
                                        ("start", iso_date(rng, True, "Z")), ("end", iso_date(rng, True, "Z")), ("step", "15s")]),
        "/loki/api/v1/query_range?" + query([("query", '{app="%s"} |= "error" | json | status >= 500' % w1),
                                             ("limit", "1000"), ("direction", "backward")]),
    ])


def _cursor(rng):
    cur = pick(rng, [b64(json.dumps({"id": rng.randint(1, 10**6), "ts": iso_date(rng, True, "Z")}).encode()),
                     b64(("arrayconnection:%d" % rng.randint(1, 999)).encode(), pad=False),
                     b64(rng.randbytes(rng.randint(12, 40)), True, False), "cus_" + alnum(rng, 14), str(rng.randint(10**17, 10**18))])
    pairs = pick(rng, [[("cursor", cur), ("limit", "50")], [("after", cur), ("first", "20")], [("page_token", cur), ("max_results", "100")],
                       [("starting_after", cur), ("limit", "10")], [("since_id", str(rng.randint(10**17, 10**18))), ("count", "200")],
                       [("continuationToken", cur)], [("pageToken", cur), ("pageSize", "25"), ("orderBy", "updateTime desc")]])
    return "/api/v%d/%s?%s" % (rng.randint(1, 3), pick(rng, ["events", "customers", "messages", "files", "timeline"]),
                               query(pairs, pick(rng, ["strict", "browser"])))


def _stripe_like(rng):
    pairs = [("created[gte]", str(rng.randint(1600000000, 1700000000))), ("created[lt]", str(rng.randint(1700000000, 1720000000))),
             ("expand[]", "data.customer"), ("limit", str(rng.randint(10, 100)))]
    if rng.random() < 0.5:
        pairs.append(("expand[]", "data.latest_invoice.payment_intent"))
    if rng.random() < 0.5:
        pairs.append(("status", pick(rng, ["succeeded", "active", "past_due"])))
    if rng.random() < 0.4:
        pairs.append(("metadata[order_id]", str(rng.randint(1000, 99999))))
    return "/v1/%s?%s" % (pick(rng, ["charges", "subscriptions", "invoices", "payment_intents"]), query(pairs, "strict", rng.random() < 0.5))


def _time_range(rng):
    pairs = [("from", iso_date(rng, True)), ("to", iso_date(rng, True)), ("tz", pick(rng, TZS)),
             ("interval", pick(rng, ["1h", "5m", "1d", "PT15M", "P1D"]))]
    if rng.random() < 0.5:
        pairs.append(("metrics", pick(rng, ["sessions,pageviews", "revenue", "cpu.usage,mem.used"])))
    if rng.random() < 0.3:
        pairs.append(("at", str(rng.randint(1600000000000, 1720000000000))))
    return "/api/%s/stats?%s" % (pick(rng, ["sites/%d" % rng.randint(1, 999), "reports", "dashboards/%s" % uid(rng)]),
                                 query(pairs, pick(rng, ["strict", "browser"])))


def _signed_url(rng):
    key = "/%s/%s/%s.%s" % (pick(rng, ["uploads", "media", "exports", "backups", "invoices"]), uid(rng), slug(rng),
                            pick(rng, ["pdf", "jpg", "csv", "zip", "mp4"]))
    c = rng.random()
    if c < 0.3:
        cred = "AKIA%s/%s/%s/s3/aws4_request" % (alnum(rng, 16, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), iso_date(rng).replace("-", ""),
                                                 pick(rng, ["us-east-1", "eu-central-1", "ap-southeast-2"]))
        pairs = [("X-Amz-Algorithm", "AWS4-HMAC-SHA256"), ("X-Amz-Credential", cred),
                 ("X-Amz-Date", iso_date(rng).replace("-", "") + "T%02d%02d%02dZ" % (rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))),
                 ("X-Amz-Expires", str(pick(rng, [300, 900, 3600, 604800]))), ("X-Amz-SignedHeaders", "host"),
                 ("X-Amz-Signature", hexs(rng, 64))]
        if rng.random() < 0.4:
            pairs.insert(0, ("response-content-disposition", 'attachment; filename="%s.pdf"' % slug(rng)))
        if rng.random() < 0.3:
            pairs.insert(4, ("X-Amz-Security-Token", b64(rng.randbytes(90))))
    elif c < 0.5:
        pairs = [("X-Goog-Algorithm", "GOOG4-RSA-SHA256"),
                 ("X-Goog-Credential", "%s@%s.iam.gserviceaccount.com/%s/auto/storage/goog4_request" % (
                     pick(rng, ["uploader", "exports"]), slug(rng), iso_date(rng).replace("-", ""))),
                 ("X-Goog-Date", iso_date(rng).replace("-", "") + "T120000Z"), ("X-Goog-Expires", "900"),
                 ("X-Goog-SignedHeaders", "host"), ("X-Goog-Signature", hexs(rng, 512))]
    elif c < 0.7:
        pairs = [("sv", "2022-11-02"), ("ss", "b"), ("srt", "sco"), ("sp", pick(rng, ["r", "rl", "rwdlacupiytfx"])),
                 ("se", iso_date(rng, True, "Z")), ("st", iso_date(rng, True, "Z")), ("spr", "https"),
                 ("sig", b64(rng.randbytes(32)))]
    elif c < 0.85:
        pairs = [("Expires", str(rng.randint(1700000000, 1800000000))),
                 ("Signature", b64(rng.randbytes(128)).replace("+", "-").replace("=", "_").replace("/", "~")),
                 ("Key-Pair-Id", "K" + alnum(rng, 13, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"))]
    else:
        pairs = [("expires", str(rng.randint(1700000000, 1800000000))), ("token", jwt(rng)) if rng.random() < 0.5
                 else ("signature", "sha256=" + hexs(rng, 64)), ("w", str(pick(rng, [320, 640, 1280]))), ("fm", "webp")]
    return key + "?" + query(pairs, "strict")


def _ids(rng):
    path = pick(rng, ["/api/v2/projects/%s/tasks" % uid(rng), "/api/users/%s/sessions" % uid(rng),
                      "/v3/accounts/%d/transactions" % rng.randint(10**6, 10**9), "/api/orgs/%s/members" % slug(rng)])
    pairs = pick(rng, [[("assignee", uid(rng)), ("status[]", "open"), ("status[]", "in_progress"), ("due_before", iso_date(rng))],
                       [("ids", ",".join(uid(rng) for _ in range(rng.randint(2, 4))))],
                       [("options[color]", pick(rng, ["red", "navy blue"])), ("options[size][]", "M"), ("options[size][]", "L")],
                       [("include_deleted", "false"), ("updated_since", iso_date(rng, True)), ("token", b64(rng.randbytes(24), True))],
                       [("access_token", jwt(rng)), ("v", "2")], [("api_key", hexs(rng, 32)), ("format", "json")],
                       [("bbox", "%.4f,%.4f,%.4f,%.4f" % (rng.uniform(-10, 20), rng.uniform(40, 55), rng.uniform(20, 30),
                                                           rng.uniform(55, 60))), ("zoom", str(rng.randint(3, 18)))],
                       [("fields", "id,name,email"), ("access_token", "EAA" + alnum(rng, 120))]])
    return path + "?" + query(pairs, pick(rng, ["strict", "browser"]), rng.random() < 0.5)


def _graphql_get(rng):
    q = graphql_query(rng)
    pairs = [("query", q)]
    if rng.random() < 0.5:
        pairs.append(("variables", json.dumps({"id": uid(rng), "first": rng.randint(5, 50)})))
    if rng.random() < 0.3:
        pairs = [("operationName", "Get" + pick(rng, ["Product", "Viewer", "Feed"])),
                 ("variables", json.dumps({"slug": slug(rng)})),
                 ("extensions", json.dumps({"persistedQuery": {"version": 1, "sha256Hash": hexs(rng, 64)}}))]
    return "/graphql?" + query(pairs, "strict")


def _wordpress(rng):
    return pick(rng, [
        "/wp-json/wp/v2/posts?" + query([("per_page", str(rng.randint(5, 20))), ("page", str(rng.randint(1, 9))), ("_embed", None),
                                         ("categories", "%d,%d" % (rng.randint(1, 30), rng.randint(1, 30))),
                                         ("search", pick(rng, WORDS)), ("orderby", "date"), ("order", "desc"),
                                         ("_fields", "id,title,link")]),
        "/wp-json/wc/store/v1/products?" + query([("catalog_visibility", "catalog"), ("stock_status[]", "instock"),
                                                  ("min_price", str(rng.randint(0, 50) * 100)), ("orderby", "popularity"),
                                                  ("per_page", "24")], "strict", rng.random() < 0.5),
        "/wp-admin/admin-ajax.php?" + query([("action", pick(rng, ["load_more_posts", "woocommerce_get_refreshed_fragments",
                                                                   "heartbeat"])), ("page", str(rng.randint(1, 9))),
                                             ("nonce", hexs(rng, 10))]),
        "/rest/V1/products?" + query([("searchCriteria[filter_groups][0][filters][0][field]", "name"),
                                      ("searchCriteria[filter_groups][0][filters][0][value]", "%%%s%%" % pick(rng, WORDS)),
                                      ("searchCriteria[filter_groups][0][filters][0][condition_type]", "like"),
                                      ("searchCriteria[sortOrders][0][field]", "price"),
                                      ("searchCriteria[sortOrders][0][direction]", "ASC"),
                                      ("searchCriteria[pageSize]", "20"), ("searchCriteria[currentPage]", str(rng.randint(1, 5)))],
                                     "strict", rng.random() < 0.5),
        "/products.json?" + query([("limit", "250"), ("page_info", b64(rng.randbytes(30), True, False)),
                                   ("fields", "id,title,variants")]),
        "/index.php?" + query([("route", "product/search"), ("search", pick(rng, WORDS)), ("category_id", str(rng.randint(0, 99))),
                               ("sub_category", "true"), ("description", "true"), ("sort", "p.price"), ("order", "ASC"),
                               ("limit", "25")], "form"),
    ])


def _analytics(rng):
    page = "https://%s%s" % (pl.HOST, site_path(rng))
    return pick(rng, [
        "/g/collect?" + query([("v", "2"), ("tid", "G-" + alnum(rng, 10, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")),
                               ("cid", "%d.%d" % (rng.randint(10**8, 10**9), rng.randint(1600000000, 1720000000))),
                               ("en", pick(rng, ["page_view", "scroll", "add_to_cart", "purchase"])), ("dl", page),
                               ("dt", "%s \u2013 Shop" % pick(rng, WORDS).title()), ("ul", pick(rng, LOCALES).lower()),
                               ("sr", pick(rng, ["1920x1080", "390x844", "1440x900"])), ("_p", str(rng.randint(10**8, 10**9)))]),
        "/matomo.php?" + query([("idsite", str(rng.randint(1, 20))), ("rec", "1"), ("action_name", "%s / %s" % (
            pick(rng, WORDS), pick(rng, WORDS))), ("url", page), ("urlref", "https://www.google.com/"),
                                ("_id", hexs(rng, 16)), ("res", "1920x1080"), ("h", str(rng.randint(0, 23))),
                                ("lang", pick(rng, LOCALES))]),
        "/tr?" + query([("id", str(rng.randint(10**14, 10**15))), ("ev", "PageView"), ("dl", page), ("rl", ""),
                        ("if", "false"), ("ts", str(rng.randint(1600000000000, 1720000000000)))]),
        site_path(rng).split("?")[0] + "?" + query([("utm_source", pick(rng, ["google", "newsletter", "facebook"])),
                                                                      ("utm_medium", pick(rng, ["cpc", "email", "social"])),
                                                                      ("utm_campaign", slug(rng)),
                                                                      pick(rng, [("gclid", alnum(rng, 40)), ("fbclid", "IwAR" + alnum(rng, 56)),
                                                                                 ("msclkid", hexs(rng, 32))])]),
    ])


API_QUERY_MAKERS = [(10, _jsonapi), (6, _ransack), (8, _django), (9, _odata), (6, _strapi), (4, _directus), (4, _parse),
                    (10, _search_engine), (7, _cursor), (5, _stripe_like), (6, _time_range), (8, _signed_url), (6, _ids),
                    (5, _graphql_get), (6, _wordpress), (5, _analytics)]


def api_query_items(rng, n=1500):
    makers = [(w, lambda r, f=f: (lambda t: ("query", t, get(t, headers=JSON_HEADERS)))(f(r))) for w, f in API_QUERY_MAKERS]
    return generate(rng, makers, n)


# ---- API request bodies

GQL_FIELDS = ["id", "name", "title", "slug", "price { amount currency }", "createdAt", "updatedAt", "email",
              "avatar(size: 64) { url }", "status", "description", "author { id name }", "tags", "__typename",
              "images(first: 3) { edges { node { url altText } } }", "totalCount", "isFavorite", "rating"]


def graphql_query(rng):
    name = pick(rng, ["Product", "Viewer", "Order", "Feed", "Search", "Cart", "Notifications", "Repository"])
    fields = " ".join(pick(rng, GQL_FIELDS) for _ in range(rng.randint(2, 6)))
    c = rng.random()
    if c < 0.35:
        return "query Get%s($id: ID!) { %s(id: $id) { %s __typename } }" % (name, name.lower(), fields)
    if c < 0.55:
        return ("query %sList($first: Int = 20, $after: String) { %ss(first: $first, after: $after) { pageInfo { "
                "hasNextPage endCursor } edges { cursor node { %s } } } }" % (name, name.lower(), fields))
    if c < 0.7:
        return ("fragment %sParts on %s { %s }\nquery { viewer { login %s: %s(last: 5) { nodes { ...%sParts } } } }"
                % (name, name, fields, pick(rng, ["recent", "latest", "mine"]), name.lower() + "s", name))
    if c < 0.85:
        return ("mutation Update%s($input: Update%sInput!) { update%s(input: $input) { %s { id %s } errors { field "
                "message } } }" % (name, name, name, name.lower(), fields))
    return ("query Search($q: String!, $withImages: Boolean = false) { search(query: $q, type: %s, first: 10) "
            "{ nodes { ... on %s { %s images @include(if: $withImages) { url } } } } }" % (name.upper(), name, fields))


def _graphql_body(rng):
    q = graphql_query(rng)
    variables = pick(rng, [{"id": uid(rng)}, {"first": rng.randint(5, 50), "after": b64(rng.randbytes(9))},
                           {"input": {"id": uid(rng), "title": "%s %s" % (pick(rng, WORDS), pick(rng, WORDS)),
                                      "note": "Deliver after 6 pm; ring twice"}},
                           {"q": "%s %s" % (pick(rng, WORDS), pick(rng, WORDS)), "withImages": rng.random() < 0.5}, {}])
    obj = {"operationName": None, "query": q, "variables": variables}
    if rng.random() < 0.15:
        return "json", json.dumps([obj, {"query": graphql_query(rng), "variables": {}}]), "/graphql"
    return "json", json.dumps(obj, ensure_ascii=False), pick(rng, ["/graphql", "/api/graphql", "/v1/graphql"])


def _es_body(rng):
    w1, w2 = pick(rng, WORDS), pick(rng, WORDS)
    must = pick(rng, [{"match": {"title": "%s %s" % (w1, w2)}}, {"multi_match": {"query": w1, "fields": ["title^3", "body"]}},
                      {"query_string": {"query": "(%s OR %s) AND NOT status:draft" % (w1, w2), "default_field": "body"}},
                      {"match_phrase": {"description": "%s %s" % (w1, w2)}}, {"term": {"sku.keyword": "SKU-%05d" % rng.randint(1, 99999)}}])
    body = {"query": {"bool": {"must": [must],
                               "filter": [{"range": {pick(rng, ["date", "@timestamp", "price"]): pick(rng, [
                                   {"gte": "now-7d/d", "lt": "now/d"}, {"gte": rng.randint(1, 50), "lte": rng.randint(51, 500)},
                                   {"gte": iso_date(rng, True, "Z")}])}}, {"terms": {"brand": [w1, w2]}}]}},
            "sort": [{pick(rng, ["date", "price", "_score"]): {"order": pick(rng, ["desc", "asc"])}}],
            "from": rng.randint(0, 10) * 20, "size": 20}
    if rng.random() < 0.5:
        body["aggs"] = {"brands": {"terms": {"field": "brand.keyword", "size": 10}},
                        "price_ranges": {"range": {"field": "price", "ranges": [{"to": 50}, {"from": 50, "to": 100}, {"from": 100}]}}}
    if rng.random() < 0.4:
        body["highlight"] = {"fields": {"title": {}, "body": {"fragment_size": 150}}, "pre_tags": ["<em>"], "post_tags": ["</em>"]}
    if rng.random() < 0.3:
        body["_source"] = ["id", "title", "price"]
    return "json", json.dumps(body), "/%s/_search" % pick(rng, ["products", "articles", "logs-*"])


def _site_search_body(rng):
    c = rng.random()
    if c < 0.4:
        params = query([("query", "%s %s" % (pick(rng, WORDS), pick(rng, WORDS))), ("hitsPerPage", "20"), ("page", str(rng.randint(0, 5))),
                        ("facets", '["brand","category"]'), ("facetFilters", '[["brand:%s"]]' % pick(rng, WORDS).title()),
                        ("numericFilters", '["price<=%d"]' % rng.randint(20, 500))])
        body = {"requests": [{"indexName": pick(rng, ["products", "prod_EN", "articles_de"]), "params": params}]}
        return "json", json.dumps(body), "/1/indexes/*/queries"
    body = {"query": "%s %s" % (pick(rng, WORDS), pick(rng, WORDS)),
            "filters": {"brand": [pick(rng, WORDS).title(), pick(rng, WORDS).title()],
                        "price": {"min": rng.randint(0, 50), "max": rng.randint(51, 400)}, "inStock": True},
            "sort": pick(rng, ["relevance", "price_asc", "-rating", "newest"]), "page": rng.randint(1, 9),
            "pageSize": pick(rng, [12, 24, 48]), "locale": pick(rng, LOCALES)}
    if rng.random() < 0.3:
        body["where"] = {"price": {"$lt": rng.randint(10, 300)}, "tags": {"$in": [pick(rng, WORDS), pick(rng, WORDS)]}}
    return "json", json.dumps(body, ensure_ascii=False), pick(rng, ["/api/search", "/api/v1/products/search", "/search.json"])


def _jsonapi_body(rng):
    res = pick(rng, ["articles", "comments", "orders", "tickets"])
    body = {"data": {"type": res, "attributes": {"title": "%s %s" % (pick(rng, WORDS).title(), pick(rng, WORDS)),
                                                 "body": pick(rng, ["Looks good to me.", "Can we ship this on Friday?",
                                                                    "See the attached invoice (PDF, 2 pages).",
                                                                    "Updated the address: 12 O'Connell St."]),
                                                 "publishedAt": iso_date(rng, True, "Z")},
                     "relationships": {"author": {"data": {"type": "people", "id": str(rng.randint(1, 999))}}}}}
    if rng.random() < 0.5:
        body["data"]["id"] = uid(rng)
    return "json", json.dumps(body), "/api/%s" % res


def _rpc_body(rng):
    body = pick(rng, [{"jsonrpc": "2.0", "method": "eth_getBalance", "params": ["0x" + hexs(rng, 40), "latest"], "id": rng.randint(1, 99)},
                      {"jsonrpc": "2.0", "method": pick(rng, ["subtract", "user.get", "cart.addItem"]),
                       "params": {"minuend": rng.randint(1, 99), "subtrahend": rng.randint(1, 99)}, "id": rng.randint(1, 99)},
                      {"jsonrpc": "2.0", "method": "eth_call", "params": [{"to": "0x" + hexs(rng, 40), "data": "0x70a08231" + hexs(rng, 64)},
                                                                          "latest"], "id": 1}])
    return "json", json.dumps(body), "/rpc"


def _beacon_body(rng):
    page = "https://%s%s" % (pl.HOST, site_path(rng))
    body = pick(rng, [
        {"client_id": "%d.%d" % (rng.randint(10**8, 10**9), rng.randint(1600000000, 1720000000)),
         "events": [{"name": pick(rng, ["page_view", "add_to_cart", "begin_checkout"]),
                     "params": {"page_location": page, "page_title": "%s \u2013 Shop" % pick(rng, WORDS).title(),
                                "engagement_time_msec": rng.randint(10, 60000)}}]},
        {"type": "track", "event": pick(rng, ["Order Completed", "Product Viewed", "Signed Up"]),
         "properties": {"order_id": str(rng.randint(1000, 99999)), "total": rng.randint(100, 99999) / 100, "currency": "EUR"},
         "context": {"userAgent": ua_phone(rng), "locale": pick(rng, LOCALES),
                     "page": {"path": site_path(rng), "referrer": "https://www.google.com/", "url": page}},
         "anonymousId": uid(rng), "timestamp": iso_date(rng, True, "Z")},
        {"csp-report": {"document-uri": page, "referrer": "", "violated-directive": pick(rng, ["script-src-elem", "img-src", "style-src"]),
                        "effective-directive": "script-src-elem",
                        "original-policy": "default-src 'self'; script-src 'self' https://js.stripe.com; img-src * data:; "
                                           "report-uri /csp-report",
                        "blocked-uri": pick(rng, ["inline", "https://cdn.example.net/lib.js", "eval", "data"]),
                        "status-code": 200, "line-number": rng.randint(1, 400), "source-file": page}},
        {"type": "web-vitals", "name": pick(rng, ["LCP", "CLS", "INP", "TTFB"]), "value": rng.random() * 3000,
         "id": "v3-%d-%d" % (rng.randint(10**12, 10**13), rng.randint(10**12, 10**13)), "page": site_path(rng),
         "navigationType": "navigate"},
    ])
    return "json", json.dumps(body, ensure_ascii=False), pick(rng, ["/collect", "/api/events", "/csp-report", "/v1/t"])


def _grafana_body(rng):
    w = pick(rng, WORDS)
    expr = pick(rng, ['sum by (status) (rate(http_requests_total{job="%s"}[5m]))' % w,
                      'histogram_quantile(0.95, sum(rate(http_request_duration_seconds_bucket{service="%s"}[5m])) by (le))' % w,
                      '{namespace="%s"} |= "timeout" != "healthz" | logfmt | duration > 2s' % w,
                      'avg_over_time(node_load1{instance=~"%s-.*"}[1h])' % w])
    body = {"queries": [{"refId": "A", "expr": expr, "datasource": {"type": "prometheus", "uid": alnum(rng, 9)},
                         "intervalMs": 15000, "maxDataPoints": 1200}], "from": "now-6h", "to": "now"}
    return "json", json.dumps(body), "/api/ds/query"


def _form_api_body(rng):
    c = rng.random()
    if c < 0.35:
        pairs = pick(rng, [[("grant_type", "authorization_code"), ("code", alnum(rng, 40)),
                            ("redirect_uri", absolute_target(rng)), ("client_id", alnum(rng, 20)),
                            ("code_verifier", b64(rng.randbytes(48), True, False))],
                           [("grant_type", "refresh_token"), ("refresh_token", b64(rng.randbytes(40), True, False)),
                            ("scope", "openid profile offline_access")],
                           [("grant_type", "client_credentials"), ("scope", "api://%s/.default" % uid(rng))]])
        return "form", query(pairs, "form"), "/oauth/token"
    if c < 0.6:
        pairs = [("amount", str(rng.randint(100, 99999))), ("currency", pick(rng, ["eur", "usd", "gbp"])),
                 ("payment_method_types[]", "card"), ("metadata[order_id]", str(rng.randint(1000, 99999))),
                 ("description", "Order #%d \u2013 %s" % (rng.randint(1000, 99999), pick(rng, WORDS))),
                 ("customer", "cus_" + alnum(rng, 14))]
        return "form", query(pairs, "form"), "/v1/payment_intents"
    if c < 0.8:
        pairs = [("To", "+%d%d" % (rng.randint(1, 99), rng.randint(10**8, 10**10))), ("From", "+1%d" % rng.randint(10**9, 10**10 - 1)),
                 ("Body", pick(rng, ["Your code is %06d" % rng.randint(0, 999999), "Your order has shipped!",
                                     "Reminder: appointment tomorrow at 10:30"]))]
        return "form", query(pairs, "form"), "/2010-04-01/Accounts/AC%s/Messages.json" % hexs(rng, 32)
    pairs = [("token", alnum(rng, 24)), ("team_id", "T" + alnum(rng, 8).upper()), ("channel_name", pick(rng, WORDS)),
             ("user_name", pick(rng, USERS)), ("command", pick(rng, ["/weather", "/deploy", "/standup"])),
             ("text", pick(rng, ["berlin tomorrow", "api to staging", "yesterday: reviews; today: release notes"])),
             ("response_url", "https://hooks.slack.com/commands/T%s/%d/%s" % (alnum(rng, 8).upper(), rng.randint(10**11, 10**12), alnum(rng, 24))),
             ("trigger_id", "%d.%d.%s" % (rng.randint(10**9, 10**10), rng.randint(10**9, 10**10), hexs(rng, 32)))]
    return "form", query(pairs, "form"), "/slack/commands"


def _webhook_body(rng):
    body = pick(rng, [
        {"ref": "refs/heads/%s" % pick(rng, ["main", "develop", "feature/%s" % slug(rng)]), "before": hexs(rng, 40), "after": hexs(rng, 40),
         "repository": {"full_name": "%s/%s" % (pick(rng, USERS), slug(rng)), "private": True},
         "commits": [{"id": hexs(rng, 40), "message": commit_message(rng),
                      "timestamp": iso_date(rng, True), "author": {"name": pick(rng, USERS), "email": "%s@example.org" % pick(rng, USERS)}}]},
        {"id": "evt_" + alnum(rng, 24), "object": "event", "type": pick(rng, ["invoice.paid", "charge.refunded", "customer.updated"]),
         "data": {"object": {"id": "in_" + alnum(rng, 24), "amount_paid": rng.randint(100, 99999), "currency": "eur",
                             "customer_email": "%s@example.com" % pick(rng, USERS), "hosted_invoice_url": absolute_target(rng)}},
         "created": rng.randint(1600000000, 1720000000), "livemode": False},
        {"event_type": "order.created", "order": {"id": rng.randint(10**9, 10**10), "email": "%s@example.net" % pick(rng, USERS),
                                                   "note": pick(rng, ["Leave at the back door; dog is friendly", "", "Gift -- no prices please"]),
                                                   "line_items": [{"sku": "SKU-%05d" % rng.randint(1, 99999), "quantity": rng.randint(1, 4)}],
                                                   "landing_site": site_path(rng)}},
    ])
    return "json", json.dumps(body), pick(rng, ["/webhooks/github", "/webhooks/stripe", "/hooks/orders"])


COMMIT_TEMPLATES = [
    "Fix typo in {file}", "Bump {pkg} from {v} to {v2}", "Merge pull request #{n} from {user}/{branch}",
    "Merge branch 'main' into {branch}", "Add {thing} to the {component}", "Refactor {component}: extract {thing}",
    "Revert \"Add {thing} to the {component}\"", "Update {file}", "Don't {verb} the {thing} when the filter is empty",
    "Use {thing} instead of {thing2} in {component}", "{component}: handle an empty {thing}",
    "Sort {thing}s by {field} in the export", "Select only active {thing}s in the {component} report",
    "Drop the unused {field} column from {thing}s", "Docs: explain how to run `make test` locally",
    "Cache {thing}s for {n} minutes", "WIP", "Rename {field} to {field2} (closes #{n})",
    "{component}: order by {field} desc, then by id", "Fix off-by-one in {component} pagination",
    "Escape quotes in {thing} names (O'Brien & co.)", "Remove {pkg} (no longer used)", "Release v{v}",
    "Tests: cover {component} with an empty {thing}", "Fix #{n}: {thing} count is wrong after delete",
    "Allow '+' and '#' in {thing} titles", "Log the {field} when the {component} job fails",
]


def commit_message(rng):
    things = ["order", "invoice", "user", "report", "product", "session", "webhook", "cart", "comment", "tag"]
    components = ["checkout", "admin", "search", "billing", "API", "importer", "mailer", "dashboard", "scheduler"]
    fields = ["created_at", "updated_at", "name", "price", "status", "email", "position", "total"]
    msg = pick(rng, COMMIT_TEMPLATES)
    for k, v in (("{file}", pick(rng, ["README.md", "CHANGELOG", "docs/setup.md", "package.json", "Makefile"])),
                 ("{pkg}", pick(rng, ["lodash", "axios", "django", "rails", "express", "pyyaml", "webpack"])),
                 ("{v2}", "%d.%d.%d" % (rng.randint(1, 9), rng.randint(0, 30), rng.randint(0, 20))),
                 ("{v}", "%d.%d.%d" % (rng.randint(1, 9), rng.randint(0, 30), rng.randint(0, 20))),
                 ("{n}", str(rng.randint(1, 9999))), ("{user}", pick(rng, USERS)), ("{branch}", "feature/" + slug(rng)),
                 ("{thing2}", pick(rng, things)), ("{thing}", pick(rng, things)), ("{component}", pick(rng, components)),
                 ("{verb}", pick(rng, ["select", "load", "update", "delete", "fetch"])),
                 ("{field2}", pick(rng, fields)), ("{field}", pick(rng, fields))):
        msg = msg.replace(k, v)
    return msg


API_BODY_MAKERS = [(18, _graphql_body), (12, _es_body), (12, _site_search_body), (8, _jsonapi_body), (5, _rpc_body),
                   (12, _beacon_body), (5, _grafana_body), (15, _form_api_body), (10, _webhook_body)]


def api_body_items(rng, n=1500):
    def wrap(f):
        def make(r):
            where, body, path = f(r)
            ctype = FORM if where == "form" else "application/json"
            return where, body, post(path, body, ctype, headers=JSON_HEADERS)
        return make
    return generate(rng, [(w, wrap(f)) for w, f in API_BODY_MAKERS], n)


if __name__ == "__main__":
    import random
    import sys
    which = sys.argv[1] if len(sys.argv) > 1 else "redirect"
    gen = {"redirect": redirect_items, "ua": user_agent_items, "query": api_query_items, "body": api_body_items}[which]
    for where, text, _ in gen(random.Random(1))[:int(sys.argv[2]) if len(sys.argv) > 2 else 40]:
        print(where, text, sep="\t")
