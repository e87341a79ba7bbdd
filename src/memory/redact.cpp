#include "memory/redact.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "ground/utf8.h"
#include "memory/redact_internal.h"
#include "memory/report.h"

namespace memory::redact {
namespace {

using detail::Found;
using detail::match_at;
using detail::match_data;
using detail::Pattern;

struct Rule {
    Rule(std::string_view source, std::string_view replacement_text) : pattern(source), replacement(replacement_text) {}
    Pattern pattern;
    std::string replacement;
};

// A secret word followed by a verb that gives it a value, in prose.
constexpr std::string_view DISCLOSURE_SOURCE =
    R"((?i)\b(?:password|passphrase|passcode|passwd|api[ _-]?key|access[ _-]?key|secret[ _-]?key|private[ _-]?key|client[ _-]?secret|auth[ _-]?token|access[ _-]?token|refresh[ _-]?token|token|secret)s?\s+(?:is|was|are|were|equals|(?:is\s+)?set\s+to)\s+\S)";

// The words that name a secret as a key: the first thirteen (a compound word may also be written
// with a blank inside, "api key"), those of other kinds of key ("app key", "apiKey" and the like), the
// short and plural forms of the password family as whole words, and the password, key and token
// words of other languages. Like the format's rule there is no word-start condition on most of
// them, so a word that ends in one ("mytoken", "DB_PASSWORD", "AccountKey") counts.
constexpr std::string_view KEY_WORD_SOURCE =
    R"(api[ _-]?key|access[ _-]?key|secret[ _-]?key|private[ _-]?key|client[ _-]?secret|auth[ _-]?token|access[ _-]?token|refresh[ _-]?token|secret(?!["'»”]?\h*[:=：＝]\h*["']?(?:[a-z]++[-_])++(?:password|passwd|secret|token|creds|credentials|auth|key)(?![^\s"'`,;)\]}>]))|token|password|passwd|passphrase)"
    R"(|(?:app|master|licen[cs]e|encryption|signing|account|storage|subscription|consumer|webhook|shared|admin|deploy|service|hmac|wi-?fi|wpa2?|wlan|network|totp|otp|2fa|mfa|keystore)[ _-]?(?:key|secret|seed)|apikey|app[ _-]?secret)"
    R"(|(?<![^\W_])(?:pass|pwd|pw|passcode|creds|credentials?|sessionid|session[_-]?id)(?![^\W_])|(?-i:(?<![^\W_])PIN(?![^\W_])))"
    R"(|passwor[dt]|kennwort|mot[ _-]?de[ _-]?passe|motdepasse|(?<![^\W_])mdp(?![^\W_])|contraseña|(?<![^\W_])clave(?![^\W_])|(?<![^\W_])senha(?![^\W_]))"
    R"(|parola[ _-]?d['’_ ]?ordine|(?<![^\W_])parola(?![^\W_])|wachtwoord|has[łl]o|парол[ьяеюиі]|(?<![^\W_])ключ(?![^\W_])|(?<![^\W_])токен(?![^\W_]))"
    R"(|パスワード|密码|密碼|口令|密钥|비밀번호|암호|(?<![^\W_])[şs][iİı]fre(?![^\W_])|lösenord|(?<![^\W_])heslo(?![^\W_])|schlüssel)"
    R"(|(?<![^\W_])psk(?![^\W_])|authtok|sshpass)"
    R"(|cl[ée][ _-]?(?:api|secr[èe]te)|(?<![^\W_])cl[ée](?![^\W_])|chave(?:[ _-]?de[ _-]?api)?|chiave(?:[ _-]?api)?|(?<![^\W_])jeton(?![^\W_]))"
    R"(|sleutel|klucz(?:[ _-]?api)?|api ?キー|トークン|令牌|api ?키|토큰|api[ _-]?anahtar[ıi])";

// A secret key's value: a triple-quoted string (TOML), a double- or single-quoted one, a flow
// collection on its line ("[admin, Winter2024!]"), or an unquoted run to the next white space that
// leaves out a closing mark at its end, a code span's backtick too (so "Xy;7k#Lm9!2Q" goes whole,
// and "pw," loses no comma);
// a scheme word ("Bearer", "Basic") goes with the credential after it; a tuple on its line
// ("auth=(\"admin\", \"Winter2024!\")") goes whole. A bare path
// ("GOOGLE_APPLICATION_CREDENTIALS=/secrets/sa.json") and a variable ("$DB_PASSWORD",
// "${{ secrets.TOKEN }}", "\"{{ vault_pass }}\"") tell where a secret is, and stay; so do code that
// reads one ("getpass.getpass()", "os.environ[…]", "await getToken(…)", "var.db_password") and a
// switch ("MYSQL_ALLOW_EMPTY_PASSWORD=yes").
constexpr std::string_view KEY_VALUE_SOURCE =
    R"((?!"\{\{[^"\n]*\}\}"|'\{\{[^'\n]*\}\}'|"\$\{?[A-Za-z_][A-Za-z0-9_]*+\}?"|(?:yes|no|true|false|on|off|[01])(?![^\s"'`,;)\]}>])|await\h|(?:[A-Za-z_][A-Za-z0-9_]*+\.)++[A-Za-z_][A-Za-z0-9_]*+\h*+[(\[]|[A-Za-z_][A-Za-z0-9_]*+::[A-Za-z_][A-Za-z0-9_:]*+\h*+\(|[A-Za-z_][A-Za-z0-9_]*+\(\)|(?:var|local|module|data|each|self)\.[A-Za-z_][A-Za-z0-9_.]*+(?![^\s"'`,;)\]}>])|random_[a-z_]++\.[A-Za-z0-9_]++\.result(?![^\s"'`,;)\]}>])|(?:process\.env|import\.meta\.env|os\.environ)\b))"
    R"((?:(""")[\s\S]*?(?:(""")|\z)|(''')[\s\S]*?(?:(''')|\z)|(")(?:[^"\\]++|\\[\s\S])*+(")|(')(?:[^'\\]++|\\[\s\S])*+(')|\[[^\]\n]*\]|\{[^}\n]*\}|\([^)\n]*\)|(?!(?:~|\.{1,2})?/[A-Za-z0-9._/-]*+(?![^\s,;)\]}])|\$\{\{|\$\{?[A-Za-z_][A-Za-z0-9_]*+\}?(?![^\s,;)\]}]))(?:(?:bearer|basic|token)[ \t]+)?["']?[^\s"']*[^\s"',;.)\]}>`]))";
constexpr std::string_view KEY_VALUE_TEMPLATE = "${1}${2}${4}${6}${8}[REDACTED]${3}${5}${7}${9}";

struct RuleSource {
    std::string pattern;
    std::string replacement;
};

// In table order; each works on the output of the one before.
std::vector<RuleSource> rule_sources() {
    return {
        // 1. A PEM private-key block of any key type, and an OpenPGP private-key block, through the
        // nearest end line or to the end.
        {R"((?s)-----BEGIN [A-Z0-9 ]*(?:PRIVATE|SECRET) KEY(?: BLOCK)?-----.*?(?:-----END [A-Z0-9 ]*(?:PRIVATE|SECRET) KEY(?: BLOCK)?-----|\z))",
         "[REDACTED]"},
        // 2. The user and password before a URL's host.
        {R"(\b([A-Za-z][A-Za-z0-9+.-]*://)[^\s/:]*:[^\s/]+@)", "${1}[REDACTED]@"},
        // 3. OpenAI and Anthropic secret keys.
        {R"(\bsk-[A-Za-z0-9_-]{20,})", "[REDACTED]"},
        // 4. Stripe secret, publishable and restricted keys, live or test.
        {R"(\b(?:sk|pk|rk)_(?:live|test)_[A-Za-z0-9]{16,})", "[REDACTED]"},
        // 5. GitHub personal access, OAuth, user-to-server, server-to-server and refresh tokens.
        {R"(\bgh[pousr]_[A-Za-z0-9]{36,})", "[REDACTED]"},
        // 6. GitHub fine-grained personal access tokens.
        {R"(\bgithub_pat_[A-Za-z0-9_]{22,})", "[REDACTED]"},
        // 7. GitLab personal access tokens.
        {R"(\bglpat-[A-Za-z0-9_-]{20,})", "[REDACTED]"},
        // 8. Slack tokens of its six kinds, and its refreshable tokens ("xoxe-").
        {R"(\bxox[abposre]-[A-Za-z0-9-]{10,})", "[REDACTED]"},
        // 9. AWS access key ids, long-term and temporary, as whole words.
        {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", "[REDACTED]"},
        // 10. Google API keys: exactly the 39 characters, whatever follows.
        {R"(\bAIza[A-Za-z0-9_-]{35})", "[REDACTED]"},
        // 11. A compact JSON Web Token: two segments starting with an encoded '{"', then a signature.
        // The header runs to the end of its base64url run (the '.' cannot be in it); when the rest
        // fails there, every later start inside that run fails the same way, so the search skips the
        // run instead of scanning it again from each "eyJ" after a '-', which is quadratic.
        {R"(\beyJ[A-Za-z0-9_-]{10,}+(*SKIP)\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]*)", "[REDACTED]"},
        // 12. A bearer credential; the word stays.
        {R"((?i)\b(bearer\s+)[A-Za-z0-9._~+/=-]{16,})", "${1}[REDACTED]"},
        // Before 13, which would take only its first word: a wallet's seed or recovery phrase (12 to
        // 24 short words, or a quoted text) after its name and ':' or '='.
        {R"((?i)\b((?:(?:secret[ _-]?)?(?:recovery|seed|mnemonic|backup)[ _-]?(?:phrase|words)|mnemonic)["']?\h*[:=：＝]\h*(?:\R\h*)?)(?:"[^"\n]*+"|'[^'\n]*+'|(?:[a-z]{3,8}+\s++){11,23}+[a-z]{3,8}+(?![a-z])))",
         "${1}[REDACTED]"},
        // 13. A secret key assigned a value with ':' or '=' (or their full-width forms), the value
        // on the key's line or the next one (white space that runs over more lines is no value's
        // lead-in, and would make a search of megabytes go back over it): a quoted value keeps its
        // quotes, a stray quote goes.
        {"(?i)((?<![0-9]:)(?:" + std::string(KEY_WORD_SOURCE) + R"()["'»”]?\h*(?::(?!:)|[=：＝])\h*(?:\R\h*)?))" +
             std::string(KEY_VALUE_SOURCE),
         std::string(KEY_VALUE_TEMPLATE)},
        // 14. npm access tokens.
        {R"(\bnpm_[A-Za-z0-9]{36,})", "[REDACTED]"},
        // 15. Hugging Face access tokens.
        {R"(\bhf_[A-Za-z0-9]{34,})", "[REDACTED]"},
        // 16. An AWS secret access key: a run of exactly 40 base64 characters holding an upper-case
        // letter, a lower-case letter and a digit (a hexadecimal commit id has no upper case). A '_'
        // or '-' beside the run makes it part of a longer token ("lin_api_…"), whose own rule takes
        // it whole. Tried only where a run starts, so a long run is not scanned again from each of
        // its characters.
        {R"((?<![A-Za-z0-9/+_-])(?=[A-Za-z0-9/+]{0,39}[A-Z])(?=[A-Za-z0-9/+]{0,39}[a-z])(?=[A-Za-z0-9/+]{0,39}[0-9])[A-Za-z0-9/+]{40}(?![A-Za-z0-9/+=_-]))",
         "[REDACTED]"},
        // 17. Twilio API key ids: "SK" and 32 hexadecimal digits, as a whole word.
        {R"(\bSK[0-9a-fA-F]{32}\b)", "[REDACTED]"},
        // 18. A Discord webhook URL: its id and token go, the address before them stays.
        {R"((?i)\b(https?://(?:(?:ptb|canary)\.)?discord(?:app)?\.com/api/(?:v[0-9]+/)?webhooks/)[0-9]+/[A-Za-z0-9_-]+)",
         "${1}[REDACTED]"},
        // 19. The word or quoted text after "SSH passphrase" (or "SSH key passphrase"), unless it is
        // a plain word of the sentence; with a colon or "=" rule 13 has taken the value already.
        {R"((?i)\b(ssh(?:[ _-]?key)?[ _-]?passphrase\s+)(?!(?:for|of|to|on|in|at|with|and|or|the|a|an|that|which|when|is|was|are|were|has|had|be)\b)(?:"[^"]*"|'[^']*'|[^\s"',;]+))",
         "${1}[REDACTED]"},
        // 20. A `.env`-style key whose last part is PASS, PWD, PW, PASSWD, SECRET, TOKEN, KEY, AUTH,
        // CREDS, CREDENTIALS, SALT or PIN (the whole key, or after '_': SMTP_PASS, MYSQL_PWD,
        // BASIC_AUTH, but not MONKEY or bypass) assigned with '='. The key stays and the value goes,
        // as in 13. The key attribute of an XML setting (`<add key="LogLevel" value=…`) is its name.
        {R"((?i)(\b(?!key\h*=\h*["'][^"'\n]*["']\h+value\h*=)(?:[A-Za-z0-9_]*_)?(?:pass|pwd|pw|passwd|secret(?!["']?\h*=\h*["']?(?:[a-z]++[-_])++(?:password|passwd|secret|token|creds|credentials|auth|key)(?![^\s"'`,;)\]}>]))|token|key|auth|creds|credentials|salt|(?-i:PIN))["']?\h*=\h*))" +
             std::string(KEY_VALUE_SOURCE),
         std::string(KEY_VALUE_TEMPLATE)},
        // 21. More providers' tokens, each by its published prefix and shape: Slack app tokens,
        // GitLab's other tokens, Stripe webhook secrets, Google OAuth client secrets and access
        // tokens, PyPI, RubyGems, Docker Hub, SendGrid, Mailgun, Mailchimp, Shopify, DigitalOcean,
        // Databricks, Vault, Linear, Notion, Postman, New Relic, Grafana, Sentry, Doppler, Pulumi,
        // Figma, Supabase, age, Atlassian, Bitbucket, Square, PlanetScale, Telegram and Discord.
        {R"(\b(?:xapp-[0-9]-[A-Za-z0-9-]{10,}|gl(?:dt|rt|ptt|ft|imt|oas|soat|cbt|agent|ffct|wt)-[A-Za-z0-9_-]{20,}|whsec_[A-Za-z0-9+/=]{20,}|GOCSPX-[A-Za-z0-9_-]{20,}|ya29\.[A-Za-z0-9_-]{20,}|pypi-[A-Za-z0-9_-]{20,}|rubygems_[0-9a-f]{48}|dckr_pat_[A-Za-z0-9_-]{20,}|SG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}|key-[0-9a-f]{32}|[0-9a-f]{32}-us[0-9]{1,2}|shp(?:at|ca|pa|ss)_[0-9a-fA-F]{32}|do[por]_v1_[0-9a-f]{64}|dapi[0-9a-f]{32}|hv[sbr]\.[A-Za-z0-9_-]{20,}|lin_(?:api|oauth)_[A-Za-z0-9]{32,}|secret_[A-Za-z0-9]{43}|ntn_[A-Za-z0-9]{40,}|PMAK-[0-9a-f]{24}-[0-9a-f]{34}|NRAK-[A-Z0-9]{27}|gls[a]_[A-Za-z0-9]{32}_[0-9a-f]{8}|glc_[A-Za-z0-9+/=]{32,}|sntr[ysu]s?_[A-Za-z0-9+/=_-]{40,}|dp\.(?:pt|st|sa|ct|scim|audit)\.[A-Za-z0-9]{40,}|pul-[0-9a-f]{40}|fig[dhp]_[A-Za-z0-9_-]{30,}|sbp_[0-9a-f]{40}|AGE-SECRET-KEY-1[0-9A-Z]{50,}|ATATT[A-Za-z0-9_=-]{40,}|ATBB[A-Za-z0-9]{24,}|EAAA[A-Za-z0-9_-]{40,}|sq0(?:atp|csp)-[A-Za-z0-9_-]{22,}|pscale_(?:tkn|pw|oauth)_[A-Za-z0-9_.-]{32,}|[0-9]{8,10}:AA[A-Za-z0-9_-]{32,}|[MNO][A-Za-z0-9_-]{23,27}\.[A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{27,40}))",
         "[REDACTED]"},
        // 22. A Slack incoming-webhook URL: its path goes, the address stays.
        {R"(\b(https://hooks\.slack\.com/(?:services|workflows|triggers)/)[^\s"'<>]+)", "${1}[REDACTED]"},
        // 23. The credential of an HTTP Authorization header, whatever its scheme and length, with
        // the indented lines of base64 it is folded over.
        {R"((?i)\b((?:proxy-)?authorization["']?\s*[:=]\s*["']?(?>(?:(?:basic|bearer|token|bot|digest|ssws|apikey|sso-key)[ \t]+)?))(?!\$[{(A-Za-z_])[^\s"',;]+(?:\R\h++[A-Za-z0-9+/]++={0,2}(?=\h*+(?:\R|$)))*+)",
         "${1}[REDACTED]"},
        // 24. A secret in a URL's query: "?sig=…", "&access_token=…", "&api_key=…".
        {R"((?i)([?&;](?:sig|signature|access_token|api[_-]?key|apikey|key|token|auth|password|pass|pwd|secret|client_secret)=)[^&\s#"']+)",
         "${1}[REDACTED]"},
        // 25. A URL password that holds '/' ("https://bob:Win/ter2024@git.example.com"), which rule
        // 2 stops at; a port and a path before an '@' ("host:8080/@scope") are none.
        // The password part is taken possessively, so a long run without an '@' is read once; when
        // no fitting '@' ends it, every later start in the same run ends at the same place, so the
        // search skips the run ("a://b:c/d" a million times over was quadratic).
        {R"(\b([A-Za-z][A-Za-z0-9+.-]*://)[^\s/:@]++:(?![0-9]+/)(?=[^\s@/]*+/)[^\s@]*+(*SKIP)@(?=[A-Za-z0-9\[]))", "${1}[REDACTED]@"},
        // 26. A token standing alone as a URL's user ("https://Xk29mQp7zL4wAb12Cd34@git.example.com"):
        // 16 or more letters, digits, '_' or '-', upper and lower case and a digit; "git@",
        // "deploy@" and "x-access-token@" are names.
        {R"((?<=://)(?=[A-Za-z0-9_-]{16,}+@)(?=[A-Za-z0-9_-]*?[0-9])(?=[A-Za-z0-9_-]*?[A-Z])(?=[A-Za-z0-9_-]*?[a-z])[A-Za-z0-9_-]++@)",
         "[REDACTED]@"},
        // 27. A `.pgpass` line, "host:port:database:user:password" (the port a number or '*'): its
        // last field, quoted or not. A MAC address or an IPv6 address has more fields, or no port.
        {R"((?<![^\s"'`(])([A-Za-z0-9.*_\[\]-]++:(?:[0-9]{1,5}|\*):[^\s:]++:[^\s:]++:)(?:"[^"\n]++"|'[^'\n]++'|(?:[^\s:\\"'`]|\\.)++)(?=[\s"'`),;.]|$))",
         "${1}[REDACTED]"},
        // 28. A password hash in crypt(3) form ("$apr1$salt$hash", "$2b$12$…", "$6$…", "$y$…",
        // argon2) or Django's ("pbkdf2_sha256$600000$salt$hash"): it can be cracked.
        {R"((?<![\w$])\$(?:(?:apr1|[156]|md5|sha1)\$(?:rounds=[0-9]+\$)?[./A-Za-z0-9]{1,16}\$[./A-Za-z0-9]{20,}|2[abxy]?\$[0-9]{2}\$[./A-Za-z0-9]{53}|(?:y|gy|7)\$[./A-Za-z0-9]++\$[./A-Za-z0-9]++\$[./A-Za-z0-9]{20,}|argon2(?:id|i|d)\$v=[0-9]+\$m=[0-9]+,t=[0-9]+,p=[0-9]+\$[A-Za-z0-9+/]++\$[A-Za-z0-9+/]++)|\bpbkdf2_sha(?:1|256)\$[0-9]+\$[A-Za-z0-9./+=]++\$[A-Za-z0-9./+=]{20,})",
         "[REDACTED]"},
        // 29. A quoted secret name and its quoted value as a call's arguments:
        // `os.Setenv("DB_PASSWORD", "…")`, `define('AUTH_SALT', '…')`, `setProperty("password", "…")`.
        // A value of letters and blanks only ("Password", a label's text) is none.
        {R"((?i)((?<!\w)(["'])(?:[A-Za-z0-9_.-]*[_.-])?(?:password|passwd|passphrase|pass|pwd|pw|secret|token|api[_-]?key|apikey|key|salt|auth|credentials?|creds)\2\h*,\h*)(?:(")(?=[^"\n]*[^\p{L}\s"])(?:[^"\\\n]|\\.)++(")|(')(?=[^'\n]*[^\p{L}\s'])(?:[^'\\\n]|\\.)++(')))",
         "${1}${3}${5}[REDACTED]${4}${6}"},
        // 30. An XML setting whose key names a secret: `<add key="ApiKey" value="…" />`.
        {R"((?i)(\bkey\h*=\h*(["'])[^"'\n]*?(?:password|passwd|pwd|secret|token|api[_-]?key|apikey|key|credentials?|salt)\2\h+value\h*=\h*)(["'])[^"'\n]++(["']))",
         "${1}${3}[REDACTED]${4}"},
        // 31. The quoted pieces a redacted quoted value goes on in: joined to it ("Qm7!" "vR2pLx"
        // in Python, 'Qm7!'"vR2pLx" in a shell) or concatenated with '+', '.', '..', '||' or '~',
        // the next piece perhaps on the next line. They go with it; an empty one (the end of a
        // TOML triple-quoted value) is none.
        {R"((\[REDACTED\]["'])(?:\h*+(?:(?:\+|\.\.?|\|\||~)\h*+(?:\R\h*+)?)?(["'])(?:[^"'\\\n]|\\.)++\2)++)", "${1}"},
    };
}

// The words of a sentence that name a secret, in three families, each in English and in the
// languages people write to an agent in. Words of Latin letters count as whole words (or as a
// part of a key beside '_'); German, Dutch and Swedish glue theirs into longer words
// ("Datenbankpasswort"), and Chinese, Japanese and Korean write theirs without blanks, so those
// count anywhere.
//
// The password family: any value-shaped word beside one is a value. "pass" counts only as a key
// or a label ("pass:", "SMTP_PASS", a line of its own), never as the verb ("CI must pass on
// x86_64"); logging in as someone counts ("logs into staging as admin / Winter2024!").
constexpr std::string_view PASSWORD_WORD_SOURCE =
    R"((?i)(?:(?<![^\W_])(?:passwords?|passphrases?|passcodes?|passwds?|pwds?|pws?|credentials?|creds|secrets?|logins?|logon|log(?:s|ged|ging)?[ -]?in(?:to)?|sign(?:s|ed|ing)?[ -]?in(?:to)?|mots?[ _-]de[ _-]passe|mdp|identifiants?|contraseñas?|senhas?|parola[ _-]d['’_ ]?ordine|has(?:ło|ła|łem|le|eł|lo)|hesl(?:o|a|em|u)|lösenord(?:et|en)?|salasan\p{L}*+|jelsz(?:ó|av)\p{L}*+|adgangskode(?:n|r|rne)?|passord(?:et|a)?|kata sandi|mật khẩu|κωδικ\p{L}*+|(?:recovery|backup)[ _-]codes?|identified(?:\h++|\h*+\R\h*+)by|requirepass|masterauth)(?![^\W_]))"
    R"(|(?<![^\W_])pass(?=[ \t]*(?:[:=：]|->|=>|→|⇒)|\s+(?:is|was)\b)|(?<=_)pass(?![^\W_])|(?<![^\W_])pass(?=_)|(?m:^[ \t]*pass[ \t]*$))"
    R"(|(?<![^\W_])(?:user(?:name)?|login)/pass(?:word)?(?![^\W_])|(?-i:(?<![^\W_])AUTH(?![^\W_])))"
    R"(|(?<![^\W_])(?:pgpass|netrc|pass(?:[ -]|-\h*+\R\h*+)word|(?:seed|recovery|mnemonic)[ _-]phrases?)(?![^\W_]))"
    R"(|(?-i:(?<=[a-z])(?:Password|Passwd|Passphrase|Secret|Credentials?|Pwd)(?![a-z]))|(?<![^\W_])(?:auth|login|authenticate|getConnection|(?:jwt|jws|jose)\.(?:sign|encode))(?=\())"
    R"(|passw(?:ort|örter)|kennw(?:ort|örter)|wachtwoord|zugangsdaten|парол[ьяеюиі]|(?<![^\W_])[şs][iİı]fre|(?<![^\W_])parola)"
    R"(|パスワード|暗証番号|密码|密碼|口令|비밀번호|암호|패스워드|पासवर्ड|סיסמה|كلمة (?:المرور|السر)|رمز عبور|گذرواژه|รหัสผ่าน))";
// The key and token family: a value beside one is a word that looks made, not named: a name of
// lower-case parts ("o200k_base", "claude-3-opus-20240229") is none.
constexpr std::string_view KEY_WORDS_IN_SENTENCES_SOURCE =
    R"((?i)(?:\b(?:(?:api|app|access|secret|private|client|auth|signing|encryption|master|licen[cs]e|deploy|service|admin|account|developer|consumer|subscription|webhook|shared|storage|root|partner|publishable|server|write|ingest|integration|project|personal|sdk|bot|oauth|bearer|refresh|session|registry|github|gitlab|npm|pypi|slack|stripe|twilio|sendgrid|datadog|sentry|hmac|totp|otp|2fa|mfa)[ _-]?(?:keys?|tokens?|secrets?|seeds?)|apikeys?|tokens?|keys?|jetons?|cl[ée]s?|claves?|chaves?|chiav[ei]|sleutels?|klucz(?:a|e|em)?|ключ(?:а|ом|и|ей)?|токен(?:а|ом|ы|ов)?|anahtar[ıi]?|nyckel(?:n|ns)?|nøgle(?:n)?|nøkkel(?:en)?|avain(?:ta)?|klíč(?:e)?|kulcs(?:a)?|cheie(?:a)?|khóa)\b)"
    R"(|schlüssel|キー|トークン|密钥|金鑰|令牌|토큰|api ?키|액세스 ?키|مفتاح|कुंजी|מפתח|کلید|κλειδί|คีย์))";
// The words whose value is often digits alone: a PIN (in capitals: "pin" is a verb and a header
// pin), a PIN code, a passcode.
constexpr std::string_view PIN_WORD_SOURCE =
    R"((?-i:(?<![^\W_])PINs?(?![^\W_]))|(?i:(?<![^\W_])(?:pin[ -]?codes?|passcodes?|código pin|code pin)(?![^\W_])|暗証番号|PIN-?код))";
// A passphrase is words: quoted after its name ("the passphrase \"correct horse battery
// staple\""), the quoted text is its value, whatever its words.
constexpr std::string_view QUOTED_PASSPHRASE_SOURCE =
    R"((?i)(?<![^\W_])passphrases?\s+(?:"[^"\s][^"]*"|'[^'\s][^']*'|\x{201C}[^\x{201D}]+\x{201D}|\x{2018}[^\x{2019}]+\x{2019}))";
// A whole key, column or variable that names a secret (detail::secret_name).
constexpr std::string_view SECRET_NAME_SOURCE =
    R"((?i)^["'`]?(?:[^\s"'`]*?(?:[^\p{L}\p{N}]|(?-i:(?<=[a-z0-9])(?=[A-Z]))))?(?:password|passwd|passwort|passphrase|passcode|pass|pwd|pw|secret|token|auth|credentials?|creds|api[ _-]?key|apikey|(?:access|secret|private|app|master|licen[cs]e|encryption|signing|account|client|shared|storage|deploy)[ _-]?(?:access[ _-]?)?(?:key|secret|token)|auth[ _-]?token|(?-i:PIN)|kennwort|mot[ _-]de[ _-]passe|contraseña|clave|senha|parola|wachtwoord|has[łl]o|пароль|ключ|токен|パスワード|密码|密碼|密钥|비밀번호|[şs][iİı]fre|lösenord|heslo|psk|authtok|api[ _-]?schlüssel|cl[ée](?: api)?|chave|chiave(?: api)?)s?["'`]?$)";
// Versions: "2.3.4", "v2.3.4", "1.2.3-beta.1", "macos-14", "node@20", "windows-2022",
// "ubuntu-22.04", "python3.11", "react-pin-input@1.3.1", "@types/node@^20.11.0", the tag of an
// image ("node:20-alpine" has "20-alpine", "3.11-slim"), "Node@20". A name with a capital and a
// number of four or more digits without a dot after '-' or '@' is none: "Winter@2024" and
// "Summer-2023" are how passwords are made.
constexpr std::string_view VERSION_SOURCE =
    R"(^(?:[vV]?[0-9]+(?:\.[0-9]+)+(?:[-+][0-9A-Za-z.-]+)?|[a-z][a-z+]*[-@][vV]?[0-9]+|[A-Za-z][A-Za-z+]*[-@][vV]?(?:[0-9]{1,3}|[0-9]+(?:\.[0-9]+)+)|[A-Za-z][A-Za-z+]*[0-9]+(?:\.[0-9]+)+|@?[A-Za-z0-9][A-Za-z0-9._-]*(?:/[A-Za-z0-9._-]+)?@[~^]?[vV]?[0-9]+(?:\.[0-9]+)+(?:[-+][0-9A-Za-z.-]+)?|[0-9]+(?:\.[0-9]+)*(?:-[a-z][a-z0-9]*)+)$)";
// The names of hashes, ciphers, curves, encodings and number types, alone or joined by '-' or '_'
// to each other and to words: "SHA256", "HMAC-SHA256", "AES-256-GCM", "ed25519", "base64url",
// "secp256k1", "int64", "X.509".
constexpr std::string_view TECHNICAL_NAME_SOURCE =
    R"((?i)^(?:[a-z]+|(?:sha[-_]?(?:1|2|3|224|256|384|512)|sha3[-_](?:224|256|384|512)|md[245]|ripemd160|blake[23][bs]?|crc(?:16|32|64)|(?:aes|rsa|sha|ecdsa|dsa|dh|camellia)[-_]?(?:128|192|256|384|512|1024|2048|3072|4096)|[hrep]s(?:256|384|512)|pbkdf2|argon2(?:id|i|d)?|scrypt|bcrypt|ed(?:25519|448)|x(?:25519|448)|curve(?:25519|448)|secp(?:256|384|521)[kr]1|p[-_]?(?:256|384|521)|chacha20|xchacha20|poly1305|salsa20|x\.?509|pkcs[-_#]?(?:1|5|7|8|10|11|12)|base(?:16|32|36|58|62|64|85)(?:url)?|utf[-_]?(?:8|16|32)(?:be|le)?|u?int(?:8|16|32|64|128)|float(?:16|32|64)|ipv[46]|http[23]|oauth2|s256))(?:[-_](?:[a-z]+|(?:sha[-_]?(?:1|2|3|224|256|384|512)|sha3[-_](?:224|256|384|512)|md[245]|blake[23][bs]?|crc(?:16|32|64)|(?:aes|rsa|sha|ecdsa|dsa|dh|camellia)[-_]?(?:128|192|256|384|512|1024|2048|3072|4096)|(?:128|192|256)|[hrep]s(?:256|384|512)|pbkdf2|argon2(?:id|i|d)?|ed(?:25519|448)|x(?:25519|448)|curve(?:25519|448)|secp(?:256|384|521)[kr]1|p[-_]?(?:256|384|521)|chacha20|poly1305|base(?:16|32|64)(?:url)?|utf[-_]?(?:8|16|32)|u?int(?:8|16|32|64|128)|float(?:16|32|64)|s256)))*$)";
// Architectures and target triples: "x86_64", "aarch64", "x86-64-v3", "armv7l",
// "aarch64-unknown-linux-gnu", "thumbv7em-none-eabihf".
constexpr std::string_view ARCHITECTURE_SOURCE =
    R"((?i)^(?:x86[_-]64(?:-v[1-4])?|x86|x64|i[3-6]86|amd64|aarch64(?:_be)?|arm64(?:e|ec)?|armv[4-9][a-z0-9]*|armhf|armel|riscv(?:32|64)[a-z]*|ppc64(?:le)?|s390x|mips(?:64)?(?:el)?|loongarch64|wasm(?:32|64)|thumbv[6-8][a-z0-9]*|sparc(?:v9|64)?)(?:-[a-z0-9_]+){0,3}$)";
// Language standards: "c++20", "gnu++20", "c17", "es2022".
constexpr std::string_view STANDARD_SOURCE =
    R"((?i)^(?:c(?:89|90|99|11|17|18|23)|c\+\+(?:98|03|0x|11|14|17|1z|20|2a|23|2b|26|2c|latest)|gnu(?:89|90|99|11|17|18|23)|gnu\+\+(?:98|03|11|14|17|20|23|26|2a|2b|2c)|es(?:20[0-9]{2}|[3-9])|ecmascript20[0-9]{2})$)";
// A file name with an extension of the kinds a project holds: "users_2024.json", "app-v2.tar.gz".
constexpr std::string_view FILE_NAME_SOURCE =
    R"(^[A-Za-z0-9_@+-]+(?:\.[A-Za-z0-9_-]+)*\.(?:json|ya?ml|toml|ini|env|txt|md|rst|csv|tsv|xml|html?|m?js|cjs|tsx?|jsx|py|rb|go|rs|c|cc|cpp|cxx|h|hh|hpp|java|kt|kts|swift|cs|fs|sh|bash|zsh|fish|ps1|bat|sql|log|lock|conf|cfg|pem|key|crt|cer|csr|p12|pfx|jks|gpg|asc|zip|tar|gz|tgz|bz2|xz|zst|7z|png|jpe?g|gif|svg|webp|ico|pdf|wasm|so|dll|dylib|exe|bin|dat|db|sqlite3?|proto|gradle|plist|service|vue|svelte|s?css|less|lua|php|pl|r|dart|exs?|erl|hs|ml|nix|tf|tfvars|hcl|mk|cmake|bzl|ipynb|patch|diff)$)";
// A UUID, any case.
constexpr std::string_view UUID_SOURCE =
    R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)";
// E-mail addresses: "dev2024@example.com".
constexpr std::string_view EMAIL_SOURCE =
    R"(^[A-Za-z0-9._%+-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*\.[A-Za-z]{2,}$)";
// Names in code that hold digits, of letters and digits only: camelCase from a lower-case letter
// ("sha256Sum2", "loginPageV12"), or a number that a capitalised word follows ("Base64Encoder",
// "Int32Value"). "s3cr3tpw", "Winter2024" and "P4ssW0rd" are none.
constexpr std::string_view CODE_NAME_SOURCE =
    R"(^(?:[a-z][a-z0-9]*(?:[A-Z][a-z0-9]*)+|[A-Za-z0-9]*[0-9][A-Z][a-z]{2,}[A-Za-z0-9]*)$)";
// Dates and times: "2024-03-15", "2024-03-15T09:30:00Z", "09:30", "9:30pm", "15-Mar-2024".
constexpr std::string_view DATE_SOURCE =
    R"(^(?:[0-9]{4}-[0-9]{2}-[0-9]{2}(?:[T ][0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]+)?)?(?:[Zz]|[+-][0-9]{2}:?[0-9]{2})?)?|[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?(?:[aApP][mM])?|[0-9]{1,2}-[A-Za-z]{3,9}-[0-9]{2,4})$)";

// Host names of the common top-level and internal domains:
// "123456789012.dkr.ecr.eu-west-1.amazonaws.com", "db.acme.dev:5432".
constexpr std::string_view HOST_NAME_SOURCE =
    R"(^(?:[a-z0-9-]++\.)++(?:com|net|org|io|dev|app|cloud|co|ai|sh|me|us|eu|de|uk|fr|nl|se|jp|cn|in|ch|at|be|dk|no|fi|pl|cz|it|es|pt|ru|br|au|ca|local|internal|lan|test|example|localhost|svc|corp|home)(?::[0-9]{1,5})?$)";
// Code that reads or makes a value: a call or an index of a dotted name ("secrets.token_urlsafe(32",
// "os.environ[", "crypto.randomBytes(32).toString("), of a name that starts lower-case ("print(",
// "hashFiles(", but not "setPassword(") or of a path ("env::var("); a generic type ("HashMap<String", "Vec<u8>").
constexpr std::string_view CODE_SOURCE =
    R"(^(?:(?:(?:[A-Za-z_$][A-Za-z0-9_$]*+\.)++[A-Za-z_$][A-Za-z0-9_$]*+|[a-z_][A-Za-z0-9_]{2,}+(?<!Password|Passwd|Passphrase|Secret|Token|Key|Pass|Pwd|Auth|Credentials|Creds)|[A-Za-z_][A-Za-z0-9_]*+::[A-Za-z_][A-Za-z0-9_]*+)[(\[]|(?:[A-Za-z_][A-Za-z0-9_]*+::)*+[A-Za-z_][A-Za-z_]++<[A-Za-z_]))";
// Public by their form: a CSS colour ("#3b82f6"), an environment variable's name ("P12_PASS"), an
// OpenSSH fingerprint ("SHA256:…", "MD5:…") and an OpenSSH public key's base64 blob (it encodes
// the key type first: "AAAAC3NzaC1lZDI1NTE5…" is "ssh-ed25519").
constexpr std::string_view PUBLIC_FORM_SOURCE =
    R"(^(?:#(?:[0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})|[A-Z][A-Z0-9]*+(?:_[A-Z0-9]++)++|SHA256:[A-Za-z0-9+/]{43}=?|MD5(?::[0-9a-f]{2}){16}|AAAA(?:B3NzaC1|C3NzaC1|E2VjZHNh|GnNrLXNzaC1|InNrLWVjZHNh)[A-Za-z0-9+/]++={0,2})$)";
// A Kubernetes pod's name: its workload's name, the template hash and a suffix of five, both of
// the letters and digits Kubernetes draws them from ("web-7d4b9c8f6-x2k9p").
constexpr std::string_view POD_NAME_SOURCE =
    R"(^[a-z0-9]++(?:-[a-z0-9]++)*?-[bcdfghjklmnpqrstvwxz2456789]{6,10}-[bcdfghjklmnpqrstvwxz2456789]{5}$)";
// An integrity string (Subresource Integrity, npm, Nix): the digest's name and its base64.
constexpr std::string_view INTEGRITY_SOURCE =
    R"(^(?:sha1-[A-Za-z0-9+/]{27}=|sha256-[A-Za-z0-9+/]{43}=|sha384-[A-Za-z0-9+/]{64}|sha512-[A-Za-z0-9+/]{86}==)$)";
// Ids no secret word stands beside that only the catch-all would take: a Nix store path's hash
// ("/nix/store/0c0wh6w5…-hello-2"), a Yarn cache checksum ("10c0/" and a sha512's hex) and a ULID
// ("01HQZX3Y4K5M6N7P8Q9R0S1T2V"). Beside a secret word the sentence test still takes them.
constexpr std::string_view STORE_ID_SOURCE =
    R"(^(?:/nix/store/[0-9abcdfghijklmnpqrsvwxyz]{32}(?:[-/][A-Za-z0-9+/_=-]*+)?|[0-9]{1,2}c?[0-9]{0,2}/[0-9a-f]{128}|0[0-9A-HJKMNP-TV-Z]{25})$)";
// Words that name a digest: beside one a hexadecimal run of 32 or 96 digits is an md5 or sha384.
constexpr std::string_view DIGEST_WORD_SOURCE =
    R"((?i)(?:md5|sha-?(?:1|224|256|384|512)|sha3|blake2[bs]?|checksums?|digests?|hash(?:es)?|etag|fingerprints?|integrity))";

std::string any_secret_word() {
    std::string source;
    for (const std::string_view family : {PASSWORD_WORD_SOURCE, KEY_WORDS_IN_SENTENCES_SOURCE, PIN_WORD_SOURCE}) {
        if (!source.empty()) source += '|';
        source.append(family);
    }
    return source;
}

struct Compiled {
    Pattern disclosure{DISCLOSURE_SOURCE};
    Pattern password_word{PASSWORD_WORD_SOURCE};
    Pattern key_word{KEY_WORDS_IN_SENTENCES_SOURCE};
    Pattern pin_word{PIN_WORD_SOURCE};
    Pattern secret_word;  // any of the three families
    Pattern quoted_passphrase{QUOTED_PASSPHRASE_SOURCE};
    Pattern passphrase_word{R"((?i)(?<![^\W_])passphrases?(?![^\W_]))"};
    Pattern file_name{FILE_NAME_SOURCE};
    // A key combination: "Ctrl+Shift+P", "Cmd+K".
    Pattern key_combination{R"((?i)^(?:(?:ctrl|control|cmd|command|alt|option|opt|shift|meta|super|win|fn)\+)+[a-z0-9]{1,3}$)"};
    Pattern secret_name{SECRET_NAME_SOURCE};
    Pattern version{VERSION_SOURCE};
    Pattern technical_name{TECHNICAL_NAME_SOURCE};
    Pattern architecture{ARCHITECTURE_SOURCE};
    Pattern standard{STANDARD_SOURCE};
    Pattern uuid{UUID_SOURCE};
    Pattern email{EMAIL_SOURCE};
    Pattern code_name{CODE_NAME_SOURCE};
    Pattern date{DATE_SOURCE};
    Pattern host_name{HOST_NAME_SOURCE};
    Pattern code{CODE_SOURCE};
    Pattern public_form{PUBLIC_FORM_SOURCE};
    Pattern pod_name{POD_NAME_SOURCE};
    Pattern integrity{INTEGRITY_SOURCE};
    Pattern store_id{STORE_ID_SOURCE};
    Pattern digest_word{DIGEST_WORD_SOURCE};
    std::vector<std::unique_ptr<Rule>> rules;

    Compiled() : secret_word(any_secret_word()) {
        for (const RuleSource& source : rule_sources())
            rules.push_back(std::make_unique<Rule>(source.pattern, source.replacement));
    }
};

// Built by the first caller, under a one-time initialisation; read-only afterwards.
const Compiled& compiled() {
    static const Compiled patterns;
    return patterns;
}

// PCRE2 reads the text as UTF-8 only when it is well-formed.
std::string_view as_valid(std::string_view text, std::string& storage) {
    if (utf8::valid(text)) return text;
    storage = utf8::lossy(text);
    return storage;
}

bool whole_match(const Pattern& pattern, std::string_view text);
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Every non-overlapping match of one rule, left to right, replaced by its expanded template.
std::optional<std::string> apply_rule(const Rule& rule, std::string_view text) {
    pcre2_match_data* data = match_data();
    std::string out;
    std::size_t copied = 0;
    std::size_t start = 0;
    std::vector<std::optional<std::string_view>> groups;
    while (start <= text.size()) {
        std::uint32_t pairs = 0;
        const Found found = match_at(rule.pattern, text, start, data, &pairs);
        if (found == Found::GaveUp) return std::nullopt;
        if (found == Found::NoMatch) break;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        groups.clear();
        for (std::uint32_t i = 0; i < pairs; ++i) {
            if (ovector[2 * i] == PCRE2_UNSET) groups.emplace_back();
            else groups.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
        }
        const std::size_t begin = ovector[0];
        const std::size_t end = ovector[1];
        out.append(text.substr(copied, begin - copied));
        out += expand(rule.replacement, groups);
        copied = end;
        if (end > begin) {
            start = end;
        } else {
            // An empty match: step over one whole character so the search moves on.
            if (end >= text.size()) break;
            const std::size_t step = utf8::sequence_length(text, end);
            start = end + (step == 0 ? 1 : step);
        }
    }
    out.append(text.substr(copied));
    return out;
}


// A token is a run of the characters of base64, base64url and hexadecimal text.
bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '_' || c == '-';
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Shannon entropy of the token's characters, in bits per character.
double bits_per_char(std::string_view token) {
    std::array<std::size_t, 256> counts{};
    for (const char c : token) ++counts[static_cast<unsigned char>(c)];
    double bits = 0;
    const double size = static_cast<double>(token.size());
    for (const std::size_t count : counts) {
        if (count == 0) continue;
        const double share = static_cast<double>(count) / size;
        bits -= share * std::log2(share);
    }
    return bits;
}

// The share of the token's characters that stand in word-like runs: an optional capital and at
// least three lower-case letters ("Users", "deploy"). Names and paths are mostly such runs; a
// random key has few.
double word_share(std::string_view token) {
    std::size_t in_words = 0;
    for (std::size_t i = 0; i < token.size();) {
        const std::size_t start = i;
        if (token[i] >= 'A' && token[i] <= 'Z') ++i;
        std::size_t end = i;
        while (end < token.size() && token[end] >= 'a' && token[end] <= 'z') ++end;
        if (end - i >= 3) {
            in_words += end - start;
            i = end;
        } else {
            i = start + 1;
        }
    }
    return static_cast<double>(in_words) / static_cast<double>(token.size());
}

bool random_token(std::string_view token, bool names_digest) {
    constexpr std::size_t LONG = 24;
    constexpr std::size_t LONG_HEX = 32;
    if (token.size() < LONG) return false;
    const bool digit = std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool letter = std::any_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (!digit || !letter) return false;
    // A UUID, a commit id or a sha256 digest (40 or 64 lower-case hexadecimal digits) is an id,
    // not a secret; beside a secret word the sentence test takes it as a value.
    if (whole_match(compiled().uuid, token)) return false;
    const bool lower_hex = std::all_of(token.begin(), token.end(), [](char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f'); });
    if (lower_hex && (token.size() == 40 || token.size() == 64 || token.size() == 128)) return false;
    // An md5 or sha384 digest where the text names one ("md5sum", "checksum").
    if (lower_hex && names_digest && (token.size() == 32 || token.size() == 96)) return false;
    // Public by their form: integrity strings, OpenSSH public keys, Kubernetes pods' names, store
    // paths, cache checksums and ULIDs.
    if (whole_match(compiled().integrity, token) || whole_match(compiled().public_form, token) ||
        whole_match(compiled().pod_name, token) || whole_match(compiled().store_id, token))
        return false;
    if (std::all_of(token.begin(), token.end(), hex_digit)) return token.size() >= LONG_HEX && bits_per_char(token) >= 3.0;
    return bits_per_char(token) >= 3.5 && word_share(token) < 0.5;
}

// The text after the pattern rules: each rule replaces its matches in the output of the one before.
std::optional<std::string> apply_rules(std::string_view text) {
    std::string current(text);
    for (const auto& rule : compiled().rules) {
        auto next = apply_rule(*rule, current);
        if (!next) return std::nullopt;
        current = std::move(*next);
    }
    return current;
}

// Whether the whole text is a match of an anchored pattern. A word the engine gives up on is no
// such word, so it is still judged by its shape.
bool whole_match(const Pattern& pattern, std::string_view text) {
    return match_at(pattern, text, 0, match_data()) == Found::Match;
}

bool ascii_punctuation(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// --- Values in sentences ---------------------------------------------------------------------

// The quotes, brackets and sentence marks around a word ("(Winter2024!)", "password,", "“x”").
std::string_view without_surrounding_marks(std::string_view word) {
    constexpr std::string_view marks = "\"'`()[]{}<>,;:.?";
    constexpr std::array<std::string_view, 4> quotes = {"\u2018", "\u2019", "\u201c", "\u201d"};
    bool changed = true;
    while (changed && !word.empty()) {
        changed = false;
        if (marks.find(word.front()) != std::string_view::npos) {
            word.remove_prefix(1);
            changed = true;
        } else if (marks.find(word.back()) != std::string_view::npos) {
            word.remove_suffix(1);
            changed = true;
        }
        for (const auto quote : quotes) {
            if (word.starts_with(quote)) {
                word.remove_prefix(quote.size());
                changed = true;
            }
            if (word.ends_with(quote)) {
                word.remove_suffix(quote.size());
                changed = true;
            }
        }
    }
    return word;
}

// "https://example.com/reset?step=2": a URL whose host part holds no user or password.
bool url_without_credentials(std::string_view word) {
    const auto scheme_end = word.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0 || !ascii_letter(word[0])) return false;
    for (std::size_t i = 0; i < scheme_end; ++i) {
        const char c = word[i];
        if (!ascii_letter(c) && !ascii_digit(c) && c != '+' && c != '.' && c != '-') return false;
    }
    const auto authority = word.substr(scheme_end + 3);
    return authority.substr(0, authority.find_first_of("/?#")).find('@') == std::string_view::npos;
}

bool lower_slug(std::string_view part) {
    if (part.empty()) return false;
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        const bool alnum = (c >= 'a' && c <= 'z') || ascii_digit(c);
        const bool joint = (c == '-' || c == '_' || c == '.') && i > 0 && i + 1 < part.size();
        if (!alnum && !joint) return false;
    }
    return true;
}

// A letter next to a digit ("admin123", "x86"), as passwords are made; "staging-2024" has none.
bool jammed(std::string_view part) {
    for (std::size_t i = 1; i < part.size(); ++i) {
        if ((ascii_letter(part[i - 1]) && ascii_digit(part[i])) || (ascii_digit(part[i - 1]) && ascii_letter(part[i])))
            return true;
    }
    return false;
}

// "~/.config/app2024/secrets.env", "src/a-1.c", "C:\\Users\\x", "kv/staging-2024": a word of path
// characters that starts at a root, a home or a dot, has two separators, ends in a name with an
// extension, or is made of lower-case segments none of which is shaped like a password.
// "admin/Winter2024" and "admin/admin123" are none.
bool value_shaped(std::string_view part, bool pin_sentence);
bool path_word(std::string_view word) {
    // "/account/password/reset?step=2": a path from the root keeps a query of names and numbers.
    if (const auto query = word.find('?'); query != std::string_view::npos && word.starts_with('/')) {
        const auto rest = word.substr(query + 1);
        if (!std::all_of(rest.begin(), rest.end(), [](char c) {
                return ascii_letter(c) || ascii_digit(c) || std::string_view("=&_.%+-").find(c) != std::string_view::npos;
            }))
            return false;
        word = word.substr(0, query);
    }
    const bool drive = word.size() >= 2 && ascii_letter(word[0]) && word[1] == ':';
    if (drive) word.remove_prefix(2);
    const auto first = word.find_first_of("/\\");
    if (first == std::string_view::npos) return false;
    const bool path_characters = std::all_of(word.begin(), word.end(), [](char c) {
        return ascii_letter(c) || ascii_digit(c) || static_cast<unsigned char>(c) >= 0x80 ||
               std::string_view("._~+@%/\\-*").find(c) != std::string_view::npos;
    });
    if (!path_characters) return false;
    const auto last = word.find_last_of("/\\");
    if (drive || first == 0 || word[0] == '~' || word[0] == '.' || last != first ||
        word.find('.', last) != std::string_view::npos)
        return true;
    for (std::size_t start = 0; start <= word.size();) {
        const auto end = std::min(word.find('/', start), word.size());
        const auto segment = word.substr(start, end - start);
        if (!lower_slug(segment) || (jammed(segment) && value_shaped(segment, false))) return false;
        start = end + 1;
    }
    return true;
}

// The shape alone: 6 or more characters, a letter, and two or more digits or a symbol other than
// - _ . / (an apostrophe, as in "user's", is none); beside PIN or passcode, 4 to 8 digits too.
bool value_shaped(std::string_view part, bool pin_sentence) {
    if (pin_sentence && part.size() >= 4 && part.size() <= 8 && std::all_of(part.begin(), part.end(), ascii_digit))
        return true;
    std::size_t characters = 0, letters = 0, digits = 0, symbols = 0;
    for (const char c : part) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
        if (ascii_letter(c)) ++letters;
        else if (ascii_digit(c)) ++digits;
        else if (ascii_punctuation(c) && std::string_view("-_./'").find(c) == std::string_view::npos) ++symbols;
    }
    return characters >= 6 && letters > 0 && (digits >= 2 || symbols > 0);
}

// A name in code ("sha256Sum2", "getUserPassword2FA", "Base64Encoder") is mostly word-like runs;
// "xk29mQp7zL4w" fits the camelCase shape but holds none.
bool code_name(std::string_view word) {
    if (!whole_match(compiled().code_name, word)) return false;
    // The share of the word in runs of a word's letters: an optional capital and two or more
    // lower-case letters, three or more in all ("sha", "Sum", "Password").
    std::size_t in_words = 0;
    for (std::size_t i = 0; i < word.size();) {
        std::size_t end = i + (word[i] >= 'A' && word[i] <= 'Z' ? 1 : 0);
        const std::size_t lower_start = end;
        while (end < word.size() && word[end] >= 'a' && word[end] <= 'z') ++end;
        if (end - lower_start >= 2 && end - i >= 3) {
            in_words += end - i;
            i = end;
        } else {
            i = std::max(end, i + 1);
        }
    }
    return in_words * 2 >= word.size();
}

// A version, a date or time, a path, a URL without credentials, an e-mail address, a host name,
// the name of a hash, cipher, encoding, architecture or language standard, a name in code, code
// that reads a value, a CSS colour, an environment variable's name, an SSH fingerprint or public
// key: shaped like a value, but none. (A hexadecimal id is no such word: beside a secret word it
// is a value.)
bool ordinary_word(std::string_view word) {
    const Compiled& patterns = compiled();
    // "^(?=.*[A-Z]).{12,}$": a pattern, anchored at both ends.
    if (word.size() >= 3 && word.front() == '^' && word.back() == '$') return true;
    return url_without_credentials(word) || whole_match(patterns.file_name, word) ||
           whole_match(patterns.key_combination, word) || path_word(word) || whole_match(patterns.version, word) ||
           whole_match(patterns.date, word) || whole_match(patterns.email, word) ||
           whole_match(patterns.technical_name, word) || whole_match(patterns.architecture, word) ||
           whole_match(patterns.standard, word) || code_name(word) || whole_match(patterns.host_name, word) ||
           whole_match(patterns.code, word) || whole_match(patterns.public_form, word);
}

// "o200k_base", "claude-3-opus-20240229", "gpt-4o-2024-08-06": lower-case parts joined by '-',
// '_' or '.', none of them a long run mixing letters and digits. Beside a key or token word such a
// name is no value.
bool identifier_name(std::string_view word) {
    if (word.find_first_of("-_.") == std::string_view::npos || !lower_slug(word)) return false;
    for (std::size_t start = 0; start <= word.size();) {
        const auto end = std::min(word.find_first_of("-_.", start), word.size());
        const auto part = word.substr(start, end - start);
        if (part.size() >= 8 && jammed(part)) return false;
        start = end + 1;
    }
    return true;
}

// A run of 8 or more hexadecimal digits with a letter and a digit, or a UUID: beside a secret word,
// or as a secret key's value, it is the secret's value.
bool hex_value(std::string_view word) {
    if (whole_match(compiled().uuid, word)) return true;
    if (word.size() < 8 || !std::all_of(word.begin(), word.end(), hex_digit)) return false;
    return std::any_of(word.begin(), word.end(), ascii_digit) && std::any_of(word.begin(), word.end(), ascii_letter);
}

// Which families of secret word a clause names.
struct Families {
    bool password = false;
    bool key = false;
    bool pin = false;
    bool passphrase = false;
    bool any() const { return password || key || pin; }
};

// "$API_PASS", "${DB_PASSWORD}", "%TOKEN%", "$HOME/.npmrc", "$(gcloud …)": a variable that holds
// the secret, a path under one, or a command's output, not the secret.
bool variable_reference(std::string_view part) {
    if (part.starts_with("$(")) return true;
    if (part.size() >= 2 && part.front() == '%' && part.back() == '%') part = part.substr(1, part.size() - 2);
    else if (part.starts_with("${")) part = part.substr(2, part.size() - 2 - (part.ends_with("}") ? 1 : 0));
    else if (part.starts_with("$")) part.remove_prefix(1);
    else return false;
    if (const auto slash = part.find('/'); slash != std::string_view::npos) {
        const auto path = part.substr(slash);
        if (!std::all_of(path.begin(), path.end(), [](char c) {
                return ascii_letter(c) || ascii_digit(c) || std::string_view("/._-").find(c) != std::string_view::npos;
            }))
            return false;
        part = part.substr(0, slash);
        if (part.ends_with('}')) part.remove_suffix(1);
    }
    return !part.empty() && !ascii_digit(part[0]) && std::all_of(part.begin(), part.end(), [](char c) {
        return ascii_letter(c) || ascii_digit(c) || c == '_';
    });
}

// "correct-horse-battery-staple": three or more words joined by '-' or '_', as passphrases are.
bool joined_words(std::string_view part) {
    std::size_t words = 0;
    for (std::size_t start = 0; start <= part.size();) {
        const auto end = std::min(part.find_first_of("-_", start), part.size());
        const auto word = part.substr(start, end - start);
        if (word.size() < 2 || !std::all_of(word.begin(), word.end(), ascii_letter)) return false;
        ++words;
        start = end + 1;
    }
    return words >= 3;
}

bool plain_part(std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) {
        return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
    });
}

bool part_is_value(std::string_view part, const Families& families) {
    if (part.empty() || variable_reference(part)) return false;
    // "user,role,password_set", "admin,dc": a list of plain words, each judged alone ("p@ss,w0rd1"
    // is no list).
    if (part.find(',') != std::string_view::npos) {
        bool plain = true;
        for (std::size_t start = 0; plain && start <= part.size();) {
            const auto end = std::min(part.find(',', start), part.size());
            plain = plain_part(part.substr(start, end - start));
            start = end + 1;
        }
        if (plain) {
            for (std::size_t start = 0; start <= part.size();) {
                const auto end = std::min(part.find(',', start), part.size());
                if (part_is_value(part.substr(start, end - start), families)) return true;
                start = end + 1;
            }
            return false;
        }
    }
    if (families.passphrase && joined_words(part)) return true;
    if (families.pin && part.size() >= 4 && part.size() <= 8 && std::all_of(part.begin(), part.end(), ascii_digit))
        return true;
    if ((families.password || families.key) && hex_value(part)) return true;
    if (!value_shaped(part, false) || ordinary_word(part)) return false;
    return families.password || (families.key && !identifier_name(part));
}

// A word shaped like a secret's value ("Winter2024!", "s3cr3tpw"), and no ordinary word. A word
// of key-value parts ("pwd=x", "admin:Winter2024!") is one when one of its parts is.
// The shape is tested first: it is cheap, and most words fail it.
bool value_like(std::string_view word, const Families& families) {
    word = without_surrounding_marks(word);
    if (word.empty()) return false;
    if (word.find_first_of("=:") == std::string_view::npos) return part_is_value(word, families);
    std::optional<bool> ordinary;  // the whole word, judged once: a word of a million parts stays one pass
    for (std::size_t start = 0; start <= word.size();) {
        const auto end = std::min(word.find_first_of("=:", start), word.size());
        const auto part = without_surrounding_marks(word.substr(start, end - start));
        if (part_is_value(part, families)) {
            if (!ordinary) ordinary = ordinary_word(word);
            if (!*ordinary) return true;
        }
        start = end + 1;
    }
    return false;
}

// The length of the clause end whose last byte is at `i`, or 0: ';', a '.' or '?' before white
// space or the end, the full-width "。", "？" and "；", and a blank line. A line break alone does
// not end a clause ("The password for staging\nis Winter2024!"), nor do ',' and '!' ("Winter2024!
// is the password", "the password, Winter2024!, is").
std::size_t clause_end(std::string_view text, std::size_t i) {
    const char c = text[i];
    if (c == ';') return 1;
    if (c == '.' || c == '?')
        return i + 1 == text.size() || std::string_view(" \t\n\r\f\v").find(text[i + 1]) != std::string_view::npos;
    if (c == '\n') {
        std::size_t j = i;
        while (j > 0 && (text[j - 1] == ' ' || text[j - 1] == '\t' || text[j - 1] == '\r')) --j;
        return j > 0 && text[j - 1] == '\n' ? 1 : 0;
    }
    if (i >= 2 && static_cast<unsigned char>(c) >= 0x80) {
        const auto tail = text.substr(i - 2, 3);
        if (tail == "\u3002" || tail == "\uFF1F" || tail == "\uFF1B") return 3;
    }
    return 0;
}

// A clause that asks ("Forgot the staging password?") or stops at ';' may get its value in the
// next one ("It is Winter2024!").
bool asks(std::string_view text, std::size_t end) {
    if (end >= text.size()) return false;
    const char c = text[end];
    if (c == '?' || c == ';') return true;
    const auto tail = text.substr(end, 3);
    return tail == "\uFF1F" || tail == "\uFF1B";
}

Families families_in(std::string_view clause) {
    pcre2_match_data* data = match_data();
    const Compiled& patterns = compiled();
    Families families;
    families.password = match_at(patterns.password_word, clause, 0, data) != Found::NoMatch;
    families.key = match_at(patterns.key_word, clause, 0, data) != Found::NoMatch;
    families.pin = match_at(patterns.pin_word, clause, 0, data) != Found::NoMatch;
    families.passphrase = match_at(patterns.passphrase_word, clause, 0, data) != Found::NoMatch;
    return families;
}

// One clause that names a secret word: does it also hold a value? The marker of a rule that took
// a value already is no value.
bool clause_holds_value(std::string_view clause, const Families& families) {
    if (families.password && match_at(compiled().quoted_passphrase, clause, 0, match_data()) != Found::NoMatch)
        return true;
    // The markers become blanks in one copy: replacing them in place, one after another, moved the
    // rest of the clause each time, which over a clause of many markers is quadratic.
    std::string words;
    words.reserve(clause.size());
    for (std::size_t from = 0;;) {
        const auto at = clause.find(MARKER, from);
        words.append(clause.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        words += ' ';
        from = at + MARKER.size();
    }
    constexpr std::string_view blanks = " \t\n\v\f\r";
    for (std::size_t start = words.find_first_not_of(blanks); start != std::string::npos;) {
        const auto end = std::min(words.find_first_of(blanks, start), words.size());
        if (value_like(std::string_view(words).substr(start, end - start), families)) return true;
        start = words.find_first_not_of(blanks, end);
    }
    return false;
}

// --- Base64 words (rule 21) ------------------------------------------------------------------

bool base64_char(char c) {
    return ascii_letter(c) || ascii_digit(c) || c == '+' || c == '/' || c == '-' || c == '_';
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (ascii_digit(c)) return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    return 63;  // '/' or '_'
}

// The text a base64 (or base64url) word encodes, when it is printable text holding ':': the form
// of HTTP Basic credentials, "user:password". None for anything else.
std::optional<std::string> decoded_text(std::string_view word) {
    std::string_view body = word;
    while (!body.empty() && body.back() == '=') body.remove_suffix(1);
    const bool padded = body.size() != word.size();
    if ((padded && word.size() % 4 != 0) || body.size() % 4 == 1) return std::nullopt;
    const bool standard = body.find_first_of("+/") != std::string_view::npos;
    const bool url = body.find_first_of("-_") != std::string_view::npos;
    if (standard && url) return std::nullopt;
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : body) {
        bits = (bits << 6) | static_cast<std::uint32_t>(base64_value(c));
        held += 6;
        if (held < 8) continue;
        held -= 8;
        const auto byte = static_cast<unsigned char>((bits >> held) & 0xFF);
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) return std::nullopt;
        out += static_cast<char>(byte);
    }
    if (out.find(':') == std::string::npos || !utf8::valid(out)) return std::nullopt;
    return out;
}

// "admin:hunter2": one word, a user name (letters, digits, '.', '_', '@', '+', '-'), ':' and a
// password; not a URL, and not JSON or another text that only holds a colon.
bool credential_pair(std::string_view text) {
    if (text.find_first_of(" \t\n\r") != std::string_view::npos) return false;
    const auto colon = text.find(':');
    if (colon == 0 || colon + 1 >= text.size() || text.substr(colon + 1, 2) == "//") return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return ascii_letter(c) || ascii_digit(c) || static_cast<unsigned char>(c) >= 0x80 ||
               std::string_view("._@+-").find(c) != std::string_view::npos;
    });
}

bool names_secret_value_in(std::string_view text);

// A decoded word is judged as the text it stands for: a credential pair, or a text that the
// disclosure test, the sentence test or a pattern rule would drop or change.
bool decoded_is_secret(std::string_view decoded) {
    if (credential_pair(decoded)) return true;
    if (match_at(compiled().disclosure, decoded, 0, match_data()) != Found::NoMatch) return true;
    const auto ruled = apply_rules(decoded);
    return !ruled || *ruled != decoded || names_secret_value_in(decoded);
}

// Rule 21: each base64 word of 12 or more characters (padding included) whose decoded text is a
// secret becomes the marker. A base64 text wrapped over lines (each line but the last a multiple
// of 4 characters without padding, the next line's first word going on with it) is judged joined,
// and goes whole; when the joined text is none, each line's word is judged alone, once.
std::string redact_base64_words(std::string_view text) {
    constexpr std::size_t SHORTEST = 12;
    std::string out;
    std::size_t copied = 0;
    struct Piece {
        std::size_t begin, end;
        bool word;  // false when '=' goes on past its padding: no base64 word
    };
    // The base64 word at `i` and the end of its padding.
    const auto piece_at = [&](std::size_t i) {
        std::size_t end = i;
        while (end < text.size() && base64_char(text[end])) ++end;
        std::size_t padded = end;
        while (padded < text.size() && padded - end < 2 && text[padded] == '=') ++padded;
        return Piece{i, padded, padded == text.size() || text[padded] != '='};
    };
    // Where the next line's first word starts when `at` ends a line, or none.
    const auto next_line_word = [&](std::size_t at) -> std::optional<std::size_t> {
        if (at < text.size() && text[at] == '\r') ++at;
        if (at >= text.size() || text[at] != '\n') return std::nullopt;
        ++at;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        if (at < text.size() && base64_char(text[at])) return at;
        return std::nullopt;
    };
    const auto secret = [&](std::string_view word) {
        if (word.size() < SHORTEST) return false;
        const auto decoded = decoded_text(word);
        return decoded && decoded_is_secret(*decoded);
    };
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < text.size();) {
        if (!base64_char(text[i])) {
            ++i;
            continue;
        }
        const Piece first = piece_at(i);
        if (!first.word) {
            i = first.end;
            continue;
        }
        pieces.assign(1, first);
        for (;;) {
            const Piece& last = pieces.back();
            const auto size = last.end - last.begin;
            if (size % 4 != 0 || text[last.end - 1] == '=') break;
            const auto next = next_line_word(last.end);
            if (!next) break;
            const Piece piece = piece_at(*next);
            if (!piece.word) break;
            pieces.push_back(piece);
        }
        if (pieces.size() > 1) {
            std::string joined;
            for (const Piece& piece : pieces) joined.append(text.substr(piece.begin, piece.end - piece.begin));
            if (secret(joined)) {
                out.append(text.substr(copied, pieces.front().begin - copied));
                out += MARKER;
                copied = pieces.back().end;
                i = copied;
                continue;
            }
        }
        for (const Piece& piece : pieces) {
            if (secret(text.substr(piece.begin, piece.end - piece.begin))) {
                out.append(text.substr(copied, piece.begin - copied));
                out += MARKER;
                copied = piece.end;
            }
        }
        i = pieces.back().end;
    }
    out.append(text.substr(copied));
    return out;
}

// The sentence test on valid UTF-8: each clause holding a secret word is judged once (a clause
// that asks is judged with the one after it), so a text of many such words is still one pass.
bool names_secret_value_in(std::string_view text) {
    pcre2_match_data* data = match_data();
    const auto end_of_clause = [&](std::size_t from) {
        while (from < text.size() && clause_end(text, from) == 0) ++from;
        // `from` is the last byte of the end mark; step back to its first byte.
        if (from < text.size()) from = from + 1 - clause_end(text, from);
        return from;
    };
    // The bytes of the end mark that starts at `at`, so the search goes on at a character's start.
    const auto mark_length = [&](std::size_t at) -> std::size_t {
        return at < text.size() && static_cast<unsigned char>(text[at]) >= 0x80 ? 3 : 1;
    };
    std::size_t judged_to = 0;  // clauses before this offset are judged
    for (std::size_t start = 0; start <= text.size();) {
        const Found found = match_at(compiled().secret_word, text, start, data);
        if (found == Found::GaveUp) return true;
        if (found == Found::NoMatch) return false;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        std::size_t begin = ovector[0];
        while (begin > judged_to && clause_end(text, begin - 1) == 0) --begin;
        std::size_t end = end_of_clause(ovector[1]);
        const Families families = families_in(text.substr(begin, end - begin));
        if (clause_holds_value(text.substr(begin, end - begin), families)) return true;
        if (asks(text, end)) {
            const std::size_t next = end_of_clause(end + mark_length(end));
            if (clause_holds_value(text.substr(end, next - end), families)) return true;
            end = next;
        }
        judged_to = end;
        start = end + mark_length(end);
    }
    return false;
}

// --- Look-alike letters and invisible characters ------------------------------------------------

// The code point that starts at `i` of valid UTF-8; `length` gets its bytes.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    const char32_t lead = byte(0);
    if (lead < 0x80) return length = 1, lead;
    if (lead < 0xE0) return length = 2, ((lead & 0x1F) << 6) | (byte(1) & 0x3F);
    if (lead < 0xF0) return length = 3, ((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    return length = 4, ((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
}

void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Format characters that show nothing inside a word: the soft hyphen, the zero-width space and
// joiners, direction marks and embeddings, the word joiner and invisible operators, the byte
// order mark.
bool invisible(char32_t c) {
    return c == 0xAD || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool cyrillic_or_greek(char32_t c) { return (c >= 0x370 && c <= 0x3FF) || (c >= 0x400 && c <= 0x52F); }

// The Latin letter a Cyrillic or Greek one is drawn like, or 0.
char32_t latin_look_alike(char32_t c) {
    struct Pair {
        char32_t from;
        char to;
    };
    static constexpr Pair PAIRS[] = {
        {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'}, {0x0445, 'x'},
        {0x0455, 's'}, {0x0456, 'i'}, {0x0458, 'j'}, {0x043A, 'k'}, {0x04BB, 'h'}, {0x0501, 'd'}, {0x04CF, 'l'},
        {0x051B, 'q'}, {0x051D, 'w'}, {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'}, {0x041A, 'K'}, {0x041C, 'M'},
        {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'}, {0x0421, 'C'}, {0x0422, 'T'}, {0x0425, 'X'}, {0x0423, 'Y'},
        {0x0406, 'I'}, {0x0408, 'J'}, {0x0405, 'S'}, {0x04AE, 'Y'}, {0x03B1, 'a'}, {0x03BF, 'o'}, {0x03C1, 'p'},
        {0x03B9, 'i'}, {0x03BA, 'k'}, {0x03BD, 'v'}, {0x03C5, 'u'}, {0x03C7, 'x'}, {0x0391, 'A'}, {0x0392, 'B'},
        {0x0395, 'E'}, {0x0396, 'Z'}, {0x0397, 'H'}, {0x0399, 'I'}, {0x039A, 'K'}, {0x039C, 'M'}, {0x039D, 'N'},
        {0x039F, 'O'}, {0x03A1, 'P'}, {0x03A4, 'T'}, {0x03A5, 'Y'}, {0x03A7, 'X'},
    };
    for (const Pair& pair : PAIRS)
        if (pair.from == c) return static_cast<char32_t>(pair.to);
    return 0;
}

bool hex_value(char c, unsigned& out) {
    if (c >= '0' && c <= '9') out = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') out = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') out = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    return true;
}

// The value of `digits` hexadecimal digits at `at`, or none.
std::optional<char32_t> hex_at(std::string_view text, std::size_t at, std::size_t digits) {
    if (at + digits > text.size()) return std::nullopt;
    char32_t value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
        unsigned digit = 0;
        if (!hex_value(text[at + k], digit)) return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// The text with what spells a character another way read as that character: a JSON escape
// ("pass\u0077ord", a surrogate pair as one; a lone surrogate stays), a URL's percent escape of a
// printable ASCII character ("p%61ssword", "%3A"), and a word broken by a hyphen at a line's end
// ("pass-\nword"). One pass.
std::string escapes_read(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto letter_at = [&](std::size_t at) { return at < text.size() && ascii_letter(text[at]); };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
            if (const auto unit = hex_at(text, i + 2, 4)) {
                char32_t point = *unit;
                std::size_t length = 6;
                if (point >= 0xD800 && point <= 0xDBFF) {
                    const auto low = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u'
                                         ? hex_at(text, i + 8, 4)
                                         : std::nullopt;
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
                        length = 12;
                    }
                }
                if (point != 0 && (point < 0xD800 || point > 0xDFFF)) {
                    append_code_point(out, point);
                    i += length;
                    continue;
                }
            }
        } else if (c == '%') {
            if (const auto byte = hex_at(text, i + 1, 2); byte && *byte >= 0x20 && *byte < 0x7F) {
                out += static_cast<char>(*byte);
                i += 3;
                continue;
            }
        } else if (c == '-' && i > 0 && ascii_letter(text[i - 1])) {
            std::size_t next = i + 1;
            while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
            if (next < text.size() && (text[next] == '\n' || text[next] == '\r')) {
                next += text.compare(next, 2, "\r\n") == 0 ? 2 : 1;
                while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
                if (letter_at(next)) {
                    i = next;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

// Whether escapes_read could change an ASCII text: a "\\u", a '%' or a '-' that ends a line.
bool escaped(std::string_view text) {
    if (text.find("\\u") != std::string_view::npos || text.find('%') != std::string_view::npos) return true;
    for (auto at = text.find('-'); at != std::string_view::npos; at = text.find('-', at + 1)) {
        const auto next = text.find_first_not_of(" \t", at + 1);
        if (next != std::string_view::npos && (text[next] == '\n' || text[next] == '\r')) return true;
    }
    return false;
}

// Marks that combine with the letter before them ("p̲a̲s̲s̲"): after a Latin letter that NFKC left
// them beside, they are no part of what the word spells.
bool combining_mark(char32_t c) {
    return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// NFKC (ICU): mathematical, circled, full-width and other compatibility forms of letters and
// digits as the letters and digits ("𝐩𝐚𝐬𝐬", "ⓟⓐⓢⓢ", "ｐａｓｓ").
std::string compatibility_composed(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return text;
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    const icu::UnicodeString composed = nfkc->normalize(source, status);
    if (U_FAILURE(status)) return text;
    std::string out;
    composed.toUTF8String(out);
    return out;
}

// The text as it reads: escapes read (escapes_read), compatibility forms composed, invisible
// characters and marks stacked on Latin letters left out, and in a word that mixes Latin letters
// with Cyrillic or Greek look-alikes ("pаssword" with a Cyrillic 'а'), or is made of look-alikes
// only ("АРІ_КЕУ"), each look-alike as its Latin letter. None when that changes nothing. One pass
// each; valid UTF-8.
std::optional<std::string> as_it_reads(std::string_view text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && !escaped(text)) return std::nullopt;
    std::string read = escapes_read(text);
    if (std::any_of(read.begin(), read.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        const std::string composed = compatibility_composed(read);
        std::u32string points;
        for (std::size_t i = 0, length = 0; i < composed.size(); i += length) {
            const char32_t c = code_point_at(composed, i, length);
            if (invisible(c)) continue;
            if (combining_mark(c) && !points.empty() && points.back() < 0x80 && ascii_letter(static_cast<char>(points.back())))
                continue;
            points += c;
        }
        const auto in_word = [](char32_t c) {
            return (c < 0x80 && (ascii_letter(static_cast<char>(c)) || ascii_digit(static_cast<char>(c)) || c == '_')) ||
                   cyrillic_or_greek(c);
        };
        for (std::size_t start = 0; start < points.size();) {
            if (!in_word(points[start])) {
                ++start;
                continue;
            }
            std::size_t end = start;
            std::size_t look_alikes = 0;
            bool latin = false, other = false;
            for (; end < points.size() && in_word(points[end]); ++end) {
                if (points[end] < 0x80 && ascii_letter(static_cast<char>(points[end]))) latin = true;
                else if (cyrillic_or_greek(points[end]) && latin_look_alike(points[end])) ++look_alikes;
                else if (cyrillic_or_greek(points[end])) other = true;
            }
            // Mixed with Latin letters, or look-alikes only (two or more): "кеу" is no Russian word,
            // while "Пароль" has letters no Latin one is drawn like.
            if ((latin && look_alikes > 0) || (!other && look_alikes >= 2))
                for (std::size_t k = start; k < end; ++k)
                    if (const char32_t to = latin_look_alike(points[k])) points[k] = to;
            start = end;
        }
        read.clear();
        for (const char32_t c : points) append_code_point(read, c);
    }
    if (read == text) return std::nullopt;
    return read;
}

// Whether a text passes every check unchanged: no disclosure, nothing redacted, no value beside a
// secret word and no random-looking token.
bool stays_whole(std::string_view text) {
    if (match_at(compiled().disclosure, text, 0, match_data()) != Found::NoMatch) return false;
    text = utf8::trim_white_space(text);
    const auto ruled = apply_rules(detail::read_lines(text));
    if (!ruled) return false;
    return redact_base64_words(*ruled) == text && !names_secret_value_in(text) && !holds_random_token(text);
}

// The longest a kept fact may be, in UTF-16 code units (what the UI counts as characters).
constexpr std::uint64_t MAX_FACT_UNITS = 500;

std::string_view trimmed(std::string_view text, std::string& storage) {
    if (!utf8::valid(text)) {
        storage = utf8::lossy(text);
        text = storage;
    }
    return utf8::trim_white_space(text);
}

}  // namespace

std::string expand(std::string_view template_text, const std::vector<std::optional<std::string_view>>& groups) {
    std::string out;
    std::size_t i = 0;
    while (i < template_text.size()) {
        if (template_text.compare(i, 2, "${") == 0) {
            std::size_t j = i + 2;
            std::size_t number = 0;
            while (j < template_text.size() && template_text[j] >= '0' && template_text[j] <= '9' && number < 1000) {
                number = number * 10 + static_cast<std::size_t>(template_text[j] - '0');
                ++j;
            }
            if (j > i + 2 && j < template_text.size() && template_text[j] == '}') {
                if (number < groups.size() && groups[number]) out += *groups[number];
                i = j + 1;
                continue;
            }
        }
        out += template_text[i];
        ++i;
    }
    return out;
}

bool is_disclosure(std::string_view text) {
    std::string storage;
    const std::string_view valid = as_valid(text, storage);
    // A text the engine cannot finish with is treated as a disclosure: it is dropped, never sent.
    return match_at(compiled().disclosure, valid, 0, match_data()) != Found::NoMatch;
}

namespace {

// A run that what stands right before it makes public: a go.sum hash ("h1:" and 44 characters),
// an OpenSSH fingerprint ("SHA256:" and 43), an image, font or sound inlined as a data URI
// ("data:image/png;base64,…").
bool public_by_its_lead(std::string_view text, std::size_t begin, std::size_t end) {
    const auto lead = text.substr(0, begin);
    const std::size_t size = end - begin;
    if (lead.ends_with("h1:") && size == 44 && text[end - 1] == '=') return true;
    if (lead.ends_with("SHA256:") && size == 43) return true;
    if (!lead.ends_with(";base64,")) return false;
    // Only the last 128 bytes are searched, so a text of many such runs is still one pass.
    const std::size_t from = begin > 128 ? begin - 128 : 0;
    const auto data = lead.substr(from).rfind("data:");
    if (data == std::string_view::npos) return false;
    const auto uri = lead.substr(from + data);
    if (uri.find_first_of(" \t\r\n") != std::string_view::npos) return false;
    for (const std::string_view media : {"data:image/", "data:font/", "data:audio/", "data:video/"})
        if (uri.starts_with(media)) return true;
    return false;
}

}  // namespace

bool holds_random_token(std::string_view text) {
    const bool names_digest = match_at(compiled().digest_word, text, 0, match_data()) == Found::Match;
    // A run of '=' inside a token joins a key to its value ("id=…") and ends the token; only at
    // its end is it base64 padding, and part of it. Each run of '=' is looked at once: looking
    // ahead over it from each of its characters made a text of '=' quadratic.
    for (std::size_t i = 0; i < text.size();) {
        if (!token_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && token_char(text[end])) {
            if (text[end] != '=') {
                ++end;
                continue;
            }
            std::size_t after = end;
            while (after < text.size() && text[after] == '=') ++after;
            if (after == text.size() || !token_char(text[after])) end = after;  // padding
            break;
        }
        if (end > i && !public_by_its_lead(text, i, end) && random_token(text.substr(i, end - i), names_digest))
            return true;
        i = end;
        while (i < text.size() && text[i] == '=') ++i;  // the '=' that split it
    }
    return false;
}

std::optional<std::string> redact(std::string_view text) {
    std::string storage;
    auto ruled = apply_rules(detail::read_lines(as_valid(text, storage)));
    if (!ruled) return std::nullopt;
    return redact_base64_words(*ruled);
}

bool names_secret_value(std::string_view text) {
    std::string storage;
    return names_secret_value_in(as_valid(text, storage));
}

namespace detail {

bool secret_name(std::string_view name) {
    std::string storage;
    const std::string_view valid = as_valid(utf8::trim_white_space(name), storage);
    return !valid.empty() && whole_match(compiled().secret_name, valid);
}

}  // namespace detail

}  // namespace memory::redact

namespace memory::extract {

std::optional<Fact> keep(const RawFact& raw) {
    using utf8::ascii_lower;
    using redact::trimmed;
    using redact::MAX_FACT_UNITS;
    std::string label_storage;
    if (ascii_lower(trimmed(raw.label, label_storage)) != "user") return std::nullopt;

    std::string category_storage;
    const std::string category = ascii_lower(trimmed(raw.category, category_storage));
    Category kept_category;
    if (category == "preference") kept_category = Category::Preference;
    else if (category == "learning") kept_category = Category::Learning;
    else return std::nullopt;

    if (redact::is_disclosure(raw.text)) return std::nullopt;
    // A secret word spelt with look-alike letters or split by invisible characters reads as the
    // word ("pаssword: …" with a Cyrillic 'а', "pass\u200Bword"): when the text as it reads would
    // lose anything, the fact goes whole.
    std::string valid_storage;
    if (const auto reads = redact::as_it_reads(redact::as_valid(raw.text, valid_storage));
        reads && !redact::stays_whole(*reads))
        return std::nullopt;

    std::string text_storage;
    auto redacted = redact::redact(trimmed(raw.text, text_storage));
    if (!redacted) return std::nullopt;
    const std::string_view text = utf8::trim_white_space(*redacted);
    if (text.empty() || report::utf16_length(text) > MAX_FACT_UNITS) return std::nullopt;
    // A value said in a sentence has no shape a rule knows; it goes with its fact. Tested after
    // the rules, so a key whose value they took keeps its fact.
    if (redact::names_secret_value(text)) return std::nullopt;
    // A credential no rule knows by its shape still never leaves in a fact.
    if (redact::holds_random_token(text)) return std::nullopt;
    return Fact{std::string(text), kept_category};
}

}  // namespace memory::extract
