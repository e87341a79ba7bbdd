// The checks every proposed fact passes before it leaves the machine: the disclosure test, the
// readings of a fact's lines and the redaction rules (one hit and one near miss each), the template expansion, and `keep` with its
// sentence test and its drop of a fact that still holds a random-looking token. Secrets in
// sentences and structures, and ordinary facts, are judged on the labelled corpus
// (redaction_corpus_test.cpp).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/facts.h"
#include "memory/redact.h"

namespace {
namespace redact_test {

using memory::extract::Category;
using memory::extract::Fact;
using memory::extract::RawFact;

struct RedactCase {
    const char* name;
    std::string text;
    std::string redacted;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(MemoryRedact, EachRuleReplacesItsShapeAndLeavesTheNearMiss) {
    const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nAmEwggJdAgEAAoGBAL\n";
    const std::vector<RedactCase> cases = {
        {"1 pem block with end line", "key: -----BEGIN RSA PRIVATE KEY-----\n" + pem_body + "-----END RSA PRIVATE KEY----- done",
         "key: [REDACTED] done"},
        {"1 pem block without end line", "a -----BEGIN OPENSSH PRIVATE KEY-----\n" + pem_body + "tail",
         "a [REDACTED]"},
        {"1 public key block is kept", "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
         "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----"},
        {"2 url credentials", "clone https://bob:p@ss:w@rd@git.example.com/repo now",
         "clone https://[REDACTED]@git.example.com/repo now"},
        {"2 url without password", "see https://bob@git.example.com/repo", "see https://bob@git.example.com/repo"},
        {"3 sk key", "uses sk-" + repeat('a', 20) + " daily", "uses [REDACTED] daily"},
        {"3 sk too short", "uses sk-" + repeat('a', 19), "uses sk-" + repeat('a', 19)},
        {"3 sk inside a word", "task-" + repeat('a', 30), "task-" + repeat('a', 30)},
        {"4 stripe live key", "sk_live_" + repeat('Z', 16), "[REDACTED]"},
        {"4 stripe other mode", "pk_prod_" + repeat('Z', 16), "pk_prod_" + repeat('Z', 16)},
        {"5 github token", "ghp_" + repeat('x', 36), "[REDACTED]"},
        {"5 github token short", "gho_" + repeat('x', 35), "gho_" + repeat('x', 35)},
        {"6 github fine-grained", "github_pat_" + repeat('A', 11) + "_" + repeat('b', 10), "[REDACTED]"},
        {"6 github fine-grained short", "github_pat_" + repeat('A', 21), "github_pat_" + repeat('A', 21)},
        {"7 gitlab token", "glpat-" + repeat('k', 20), "[REDACTED]"},
        {"7 gitlab token short", "glpat-" + repeat('k', 19), "glpat-" + repeat('k', 19)},
        {"8 slack token", "xoxb-123456-abcd", "[REDACTED]"},
        {"8 slack unknown kind", "xoxz-123456-abcd", "xoxz-123456-abcd"},
        {"9 aws id", "id AKIAIOSFODNN7EXAMPLE.", "id [REDACTED]."},
        {"9 aws temporary id", "ASIA" + repeat('Q', 16), "[REDACTED]"},
        {"9 aws id followed by a letter", "AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
        {"10 google key of 36 leaves its last", "AIza" + repeat('g', 35) + "Q", "[REDACTED]Q"},
        {"10 google key of 34", "AIza" + repeat('g', 34), "AIza" + repeat('g', 34)},
        {"11 jwt", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig_nat-ure end", "jwt [REDACTED] end"},
        {"11 jwt short header", "eyJhbGciOi.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig", "eyJhbGciOi.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig"},
        {"12 bearer", "sends BEARER  " + repeat('t', 16), "sends BEARER  [REDACTED]"},
        {"12 bearer of 15 is kept", "sends Bearer " + repeat('t', 15), "sends Bearer " + repeat('t', 15)},
        {"13 double quotes stay", R"(api_key="a\"b c")", R"(api_key="[REDACTED]")"},
        {"13 single quotes stay", "Password: 'hunter 2'", "Password: '[REDACTED]'"},
        // An unquoted value runs to the next white space: "Xy;7k#Lm9!2Q" is one password.
        {"13 unquoted", "secret=abc;rest", "secret=[REDACTED]"},
        {"13 unquoted leaves a closing mark", "{pwd: abc}, then", "{pwd: [REDACTED]}, then"},
        {"13 stray quote dropped", "passwd=\"abc", "passwd=[REDACTED]"},
        {"13 key word ending a longer word", "mytoken=abc123", "mytoken=[REDACTED]"},
        {"13 quoted key", "\"client-secret\": xyz", "\"client-secret\": [REDACTED]"},
        {"13 space inside a key word", "api key: value", "api key: [REDACTED]"},
        {"13 no secret in a primary key", "Primary key: id", "Primary key: id"},
        {"13 a key in another language", "Passwort: geheim und mot de passe : x", "Passwort: [REDACTED] und mot de passe : [REDACTED]"},
        {"13 full-width colon", "\u30d1\u30b9\u30ef\u30fc\u30c9\uff1aabc", "\u30d1\u30b9\u30ef\u30fc\u30c9\uff1a[REDACTED]"},
        {"13 value on the next line", "\"pass\":\n    \"abc\"", "\"pass\":\n    \"[REDACTED]\""},
        {"13 triple quotes", "password = \"\"\"\nabc\n\"\"\"", "password = \"\"\"[REDACTED]\"\"\""},
        {"13 flow sequence", "credentials: [admin, abc]", "credentials: [REDACTED]"},
        {"13 pass as a verb", "pass the tests", "pass the tests"},
        {"13 a variable stays", "DB_PASSWORD: ${{ secrets.DB }} and pwd=$PWD_FILE", "DB_PASSWORD: ${{ secrets.DB }} and pwd=$PWD_FILE"},
        {"13 a path stays", "CREDENTIALS=/secrets/sa.json", "CREDENTIALS=/secrets/sa.json"},
        // A header's credential goes whatever its length; so does the word after a key's scheme.
        {"12 then 23", "Authorization: Bearer " + repeat('t', 15), "Authorization: Bearer [REDACTED]"},
        {"12 and 13 with key", "token: Bearer " + repeat('t', 15), "token: [REDACTED]"},
        {"14 npm token", "publish with npm_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8 set",
         "publish with [REDACTED] set"},
        {"14 npm token short", "npm_" + repeat('n', 35), "npm_" + repeat('n', 35)},
        {"15 hugging face token", "hf_" + repeat('h', 34) + " pulls models", "[REDACTED] pulls models"},
        {"15 hugging face token short", "hf_" + repeat('h', 33), "hf_" + repeat('h', 33)},
        {"16 aws secret access key", "aws secret wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY in ~/.aws",
         "aws secret [REDACTED] in ~/.aws"},
        {"16 a commit id has no capital", "commit 3f2a9c1e8b7d6a5f4e3d2c1b0a9f8e7d6c5b4a39",
         "commit 3f2a9c1e8b7d6a5f4e3d2c1b0a9f8e7d6c5b4a39"},
        {"16 a run of 41 is no such key", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYS",
         "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYS"},
        {"17 twilio api key", "twilio SK0123456789abcdef0123456789abcdef ok", "twilio [REDACTED] ok"},
        {"17 twilio id of 31", "SK0123456789abcdef0123456789abcde", "SK0123456789abcdef0123456789abcde"},
        {"18 discord webhook", "posts to https://discord.com/api/webhooks/123456789012345678/aB-c_D9xyz now",
         "posts to https://discord.com/api/webhooks/[REDACTED] now"},
        {"18 discordapp webhook with version", "https://canary.discordapp.com/api/v10/webhooks/1/tok",
         "https://canary.discordapp.com/api/v10/webhooks/[REDACTED]"},
        {"18 other discord address", "https://discord.com/api/channels/1/messages",
         "https://discord.com/api/channels/1/messages"},
        {"19 ssh passphrase", "SSH passphrase hunter2 for the laptop", "SSH passphrase [REDACTED] for the laptop"},
        {"19 ssh key passphrase quoted", "ssh_key_passphrase 'open sesame'", "ssh_key_passphrase [REDACTED]"},
        {"19 a plain word after it", "SSH passphrase for the laptop", "SSH passphrase for the laptop"},
        {"20 env key after an underscore", "SMTP_PASS=Winter2024! and MYSQL_PWD = x", "SMTP_PASS=[REDACTED] and MYSQL_PWD = [REDACTED]"},
        {"20 env key quoted value", "MAILGUN_KEY=\"a b\" KEY='c'", "MAILGUN_KEY=\"[REDACTED]\" KEY='[REDACTED]'"},
        {"20 credentials with a pair", "DB_CREDENTIALS=admin:pw, then", "DB_CREDENTIALS=[REDACTED], then"},
        {"20 a key word inside a longer word", "MONKEY=banana bypass=on", "MONKEY=banana bypass=on"},
        {"20 a colon is no env assignment", "Primary key: id", "Primary key: id"},
        {"20 auth and pin", "BASIC_AUTH=admin:pw ADMIN_PIN=1234 pin=5", "BASIC_AUTH=[REDACTED] ADMIN_PIN=[REDACTED] pin=5"},
        {"21 more providers", "xapp-1-A0123-99aa whsec_" + repeat('w', 20) + " GOCSPX-" + repeat('g', 20),
         "[REDACTED] [REDACTED] [REDACTED]"},
        {"21 short prefix run", "whsec_" + repeat('w', 19), "whsec_" + repeat('w', 19)},
        {"22 slack webhook", "https://hooks.slack.com/services/T0/B0/xyz ok", "https://hooks.slack.com/services/[REDACTED] ok"},
        {"23 basic header", "Authorization: Basic dTpw", "Authorization: Basic [REDACTED]"},
        {"23 header named in prose", "The Authorization header is sent", "The Authorization header is sent"},
        {"24 query secret", "https://x.blob.core.windows.net/c?sv=1&sig=abc%3D&se=2", "https://x.blob.core.windows.net/c?sv=1&sig=[REDACTED]&se=2"},
        {"25 url password with a slash", "https://bob:Win/ter@git.example.com/r", "https://[REDACTED]@git.example.com/r"},
        {"25 a port and a path", "https://host:8080/@scope/pkg", "https://host:8080/@scope/pkg"},
        {"yaml block", "password: |\n  abc\n  def\nnext: 1", "password: [REDACTED]\n  [REDACTED]\nnext: 1"},
        {"yaml block of another key", "notes: |\n  abc", "notes: |\n  abc"},
        {"yaml block with a tag", "password: !vault |\n  abc", "password: [REDACTED] |\n  [REDACTED]"},
        {"yaml name and value", "- name: DB_PASSWORD\n  value: abc", "- name: DB_PASSWORD\n  value: [REDACTED]"},
        {"table column", "| host | password |\n|---|---|\n| db | abc |", "| host | password |\n|---|---|\n| db | [REDACTED] |"},
        {"table without a secret column", "| host | port |\n| db | 5432 |", "| host | port |\n| db | 5432 |"},
        {"mysql attached password", "mysql -u root -pabc db", "mysql -u root -p[REDACTED] db"},
        {"mysql prompt and port", "mysql -u root -p -P 3306 db", "mysql -u root -p -P 3306 db"},
        {"docker login password", "docker login -u ci -p abc r.io", "docker login -u ci -p [REDACTED] r.io"},
        {"docker run port", "docker run -p 8080:80 nginx", "docker run -p 8080:80 nginx"},
        {"ssh port", "ssh -p 2222 deploy@staging", "ssh -p 2222 deploy@staging"},
        {"curl user and password", "curl -u admin:abc https://x", "curl -u admin:[REDACTED] https://x"},
        {"curl user alone", "curl -u admin https://x", "curl -u admin https://x"},
        {"htpasswd batch", "htpasswd -b f admin abc", "htpasswd -b f admin [REDACTED]"},
        {"long flag", "tool --db-password abc --password-stdin", "tool --db-password [REDACTED] --password-stdin"},
        {"a variable is no value", "tool --password $DB_PASS", "tool --password $DB_PASS"},
        {"piped into password-stdin", "echo abc | docker login --password-stdin", "echo [REDACTED] | docker login --password-stdin"},
        {"oracle user and password", "sqlplus scott/Tiger2024@orcl", "sqlplus scott/[REDACTED]@orcl"},
        {"an action reference", "uses actions/setup-node@v4", "uses actions/setup-node@v4"},
        {"21 base64 of a user and password", "Basic cHc6V2ludGVyMjQ= sent", "Basic [REDACTED] sent"},
        {"21 base64url of a secret sentence", "c2VjcmV0OiBXaW50ZXIyMDI0IQ", "[REDACTED]"},
        {"21 base64 of a url", "aHR0cHM6Ly9hLmlvL3g=", "aHR0cHM6Ly9hLmlvL3g="},
        {"21 base64 wrapped over lines", "Authorization: Basic YWRtaW46UW03IXZS\n  MnBMeFRhaWw5OQ==\nYWRtaW46UW03IXZS\r\nMnBMeFRhaWw5OQ== ok",
         "Authorization: Basic [REDACTED]\n[REDACTED] ok"},
        {"21 a url wrapped, and a padded line that ends the word", "aHR0cHM6Ly9hLmlv\nL3gveS96eg== and YWRtaW46UW03IXZS=\nMnBMeFRhaWw5OQ==",
         "aHR0cHM6Ly9hLmlv\nL3gveS96eg== and YWRtaW46UW03IXZS=\nMnBMeFRhaWw5OQ=="},
        {"21 base64 of json", "eyJzdWIiOiIxMjM0NTY3ODkwIn0", "eyJzdWIiOiIxMjM0NTY3ODkwIn0"},
        {"21 base64 shorter than 12", "YTpiYw==", "YTpiYw=="},
        {"13 a scope path is no key", "Token::Ident and Token::Number", "Token::Ident and Token::Number"},
        {"13 a resource type in an ARN", "arn:aws:secretsmanager:eu-west-1:123456789012:secret:prod/db-AbCd",
         "arn:aws:secretsmanager:eu-west-1:123456789012:secret:prod/db-AbCd"},
        {"13 a secret named by another", "existingSecret: pg-auth and secret: pg-auth2",
         "existingSecret: pg-auth and secret: [REDACTED]"},
        {"13 code that reads a value", "password = getpass.getpass() token = await getToken() key = os.environ[\"K\"]",
         "password = getpass.getpass() token = await getToken() key = os.environ[\"K\"]"},
        {"13 references and switches", "password = var.db_password pass: \"{{ vault_pass }}\" PASSWORD=yes PASSWORD=1",
         "password = var.db_password pass: \"{{ vault_pass }}\" PASSWORD=yes PASSWORD=1"},
        {"13 a quoted variable and a value beside it", "password=\"$DB_PASS\" password=\"$ecr3t!\"",
         "password=\"$DB_PASS\" password=\"[REDACTED]\""},
        {"13 a tuple goes whole", "auth=(\"admin\", \"Winter2024!\"))", "auth=[REDACTED])"},
        {"13 Turkish capitals and a pre-shared key", "ŞİFRE: lale2024 psk=\"abc\"", "ŞİFRE: [REDACTED] psk=\"[REDACTED]\""},
        {"13 sssd's authtok and sshpass's variable", "ldap_default_authtok = Qm7!vR2pLx SSHPASS='Qm7!vR2pLx' sshpass -e",
         "ldap_default_authtok = [REDACTED] SSHPASS='[REDACTED]' sshpass -e"},
        {"13 a file for sshpass is no value", "sshpass -f ~/.sshpass ssh deploy@staging", "sshpass -f ~/.sshpass ssh deploy@staging"},
        {"before 13 seed phrase", "seed phrase: abandon ability able about above absent absorb abstract absurd abuse access accident, ok",
         "seed phrase: [REDACTED], ok"},
        {"before 13 seed phrase on the next line",
         "seed phrase:\nabandon ability able about above absent absorb abstract absurd abuse access accident",
         "seed phrase:\n[REDACTED]"},
        {"before 13 eleven words are no phrase", "seed phrase: a few words that are not twelve in all here",
         "seed phrase: a few words that are not twelve in all here"},
        {"16 a run inside a longer token", "lin_api_" + repeat('A', 20) + repeat('b', 10) + repeat('7', 10),
         "[REDACTED]"},
        {"20 a salt", "AUTH_SALT=k9#x2!vq7 LOGGED_IN_SALT=\"m4p$r8w\"", "AUTH_SALT=[REDACTED] LOGGED_IN_SALT=\"[REDACTED]\""},
        {"20 an XML setting's key is its name", "<add key=\"LogLevel\" value=\"Warning\" />",
         "<add key=\"LogLevel\" value=\"Warning\" />"},
        {"23 folded over indented base64 lines", "Authorization: Basic YWRtaW46UW03\n  IXZSMnBM\n  eA==\n  Accept: json",
         "Authorization: Basic [REDACTED]\n  Accept: json"},
        {"23 a variable or a command is no credential", "Authorization: Bearer ${{ secrets.T }} Authorization: Bearer $(gcloud x)",
         "Authorization: Bearer ${{ secrets.T }} Authorization: Bearer $(gcloud x)"},
        {"26 a token as a url's user", "https://Hk29aPq7Lm4wZt9XyQ2b@git.example.com/r https://x-access-token@h/r",
         "https://[REDACTED]@git.example.com/r https://x-access-token@h/r"},
        {"27 pgpass line", "db.example.com:5432:shop:app:Qm7!vR2pLx and *:*:*:pg:x", "db.example.com:5432:shop:app:[REDACTED] and *:*:*:pg:[REDACTED]"},
        {"27 a quoted password", "db:5432:shop:app:\"Qm7!vR2pLx\" and db:5432:shop:app:'Qm7!'",
         "db:5432:shop:app:[REDACTED] and db:5432:shop:app:[REDACTED]"},
        {"27 a mac address has six parts", "3c:22:fb:9a:10:7e", "3c:22:fb:9a:10:7e"},
        {"28 crypt hashes", "admin:$apr1$Xk29mQp7$zL4wAb12Cd34Ef56Gh78I/ and $2b$12$" + repeat('x', 53),
         "admin:[REDACTED] and [REDACTED]"},
        {"28 a shell's positional parameters", "echo $1$2 $1$foo", "echo $1$2 $1$foo"},
        {"29 quoted name and value", "os.Setenv(\"DB_PASSWORD\", \"Qm7!vR2pLx\") define('AUTH_SALT', 'k9#x2')",
         "os.Setenv(\"DB_PASSWORD\", \"[REDACTED]\") define('AUTH_SALT', '[REDACTED]')"},
        {"29 a label's text is no value", "t(\"auth.password\", \"Password\")", "t(\"auth.password\", \"Password\")"},
        {"30 xml setting", "<add key=\"ApiKey\" value=\"Hk29aPq7\" />", "<add key=\"ApiKey\" value=\"[REDACTED]\" />"},
        {"31 quoted pieces a value goes on in",
         "password = \"Qm7!\" \"vR2pLx\" pw = 'Qm7!' +\n  'vR2pLx'; PGPASSWORD='Qm7!'\"vR2pLx\" key = \"a1b2c3\" .. 'd4e5'",
         "password = \"[REDACTED]\" pw = '[REDACTED]'; PGPASSWORD='[REDACTED]' key = \"[REDACTED]\""},
        {"31 a value's next argument or key stays", "{\"password\": \"Qm7!\", \"user\": \"app\"} password=\"Qm7!\" + suffix",
         "{\"password\": \"[REDACTED]\", \"user\": \"app\"} password=\"[REDACTED]\" + suffix"},
        {"cqlsh, cypher-shell and mosquitto", "cqlsh -u c -p abc h; cypher-shell -p abc; mosquitto_pub -P abc -p 1883",
         "cqlsh -u c -p [REDACTED] h; cypher-shell -p [REDACTED]; mosquitto_pub -P [REDACTED] -p 1883"},
        {"influx's single-dash flag", "influx -username admin -password Qm7!vR2pLx -host h; influx -host h -port 8086",
         "influx -username admin -password [REDACTED] -host h; influx -host h -port 8086"},
        {"net use", "net use Z: \\\\fs\\b Qm7!vR2pLx /user:d and net use Z: \\\\fs\\b * /user:d",
         "net use Z: \\\\fs\\b [REDACTED] /user:d and net use Z: \\\\fs\\b * /user:d"},
        {"oracle thin", "jdbc:oracle:thin:scott/Tiger2024@//db:1521/X", "jdbc:oracle:thin:scott/[REDACTED]@//db:1521/X"},
        {"a code span holds a command", "Run `mysql -u root -pQm7!vR2pLx` there, `redis-cli -a Qm7!` or `ssh -p 2222 h`",
         "Run `mysql -u root -p[REDACTED]` there, `redis-cli -a [REDACTED]` or `ssh -p 2222 h`"},
        {"a code span's long flag", "Pass `--password=Qm7!vR2pLx` to it", "Pass `--password=[REDACTED]` to it"},
        {"a command continued over lines", "cqlsh -u c \\\n  -p Qm7!vR2pLx h; ssh \\\n  -p 2222 h",
         "cqlsh -u c \\\n  -p [REDACTED] h; ssh \\\n  -p 2222 h"},
        {"a path's closing backslash continues nothing", "net use Z: \\\\fs\\b\\\nssh -p 2222 h",
         "net use Z: \\\\fs\\b\\\nssh -p 2222 h"},
        {"a flag after a long flag is no value", "wget --ask-password --user=d u; tool --password --verbose",
         "wget --ask-password --user=d u; tool --password --verbose"},
        {"a code span's backtick stays", "`tool --password=\"$X\"` and `tool --password=abc`",
         "`tool --password=\"$X\"` and `tool --password=[REDACTED]`"},
        {"a secret's flag naming another", "gcloud secrets versions access 1 --secret=db-password",
         "gcloud secrets versions access 1 --secret=db-password"},
        {"a BuildKit secret", "docker build --secret id=npmrc,src=.npmrc .", "docker build --secret id=npmrc,src=.npmrc ."},
        {"only secret runs", "sk-" + repeat('a', 24) + " ghp_" + repeat('x', 36), "[REDACTED] [REDACTED]"},
        {"unicode word before a prefix", "ésk-" + repeat('a', 24), "ésk-" + repeat('a', 24)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memory::redact::redact(c.text), std::optional<std::string>(c.redacted));
    }
}

TEST(MemoryRedact, DisclosureNeedsASecretWordAndAVerb) {
    struct Case {
        const char* text;
        bool disclosed;
    };
    const std::vector<Case> cases = {
        {"the access token is refreshed every hour", true},
        {"The user's Password was hunter2", true},
        {"their API-keys are rotated", true},
        {"the secret key is set to abc", true},
        {"DB passphrase set to x", true},
        {"the token\u00a0equals\u2003y", true},
        {"the user prefers tabs", false},
        {"api key: value", false},
        {"tokens are", false},
        {"mytoken is abc", false},
        {"the password is ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(memory::redact::is_disclosure(c.text), c.disclosed);
    }
}

TEST(MemoryRedact, TemplatesInsertGroupsAndNothingForAGroupThatTookNoPart) {
    const std::vector<std::optional<std::string_view>> groups = {"whole", "key=", std::nullopt, "'"};
    EXPECT_EQ(memory::redact::expand("${1}${2}[R]${3}${9}", groups), "key=[R]'");
    EXPECT_EQ(memory::redact::expand("$1 ${x} ${} $", groups), "$1 ${x} ${} $");
    EXPECT_EQ(memory::redact::expand("${0}", groups), "whole");
}

struct KeepCase {
    const char* name;
    RawFact raw;
    std::optional<Fact> kept;
};

TEST(MemoryKeep, LabelCategoryDisclosureRedactionAndLength) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    std::string emojis;
    for (int i = 0; i < 250; ++i) emojis += emoji;
    const std::vector<KeepCase> cases = {
        {"label and category in other case", {"  Likes tabs. ", " Preference ", " USER "},
         Fact{"Likes tabs.", Category::Preference}},
        {"learning", {"Knows Rust", "learning", "user"}, Fact{"Knows Rust", Category::Learning}},
        {"task dropped", {"Ship it", "task", "user"}, std::nullopt},
        {"workspace dropped", {"Uses CMake", "preference", "workspace"}, std::nullopt},
        {"uncertain dropped", {"Uses CMake", "preference", "uncertain"}, std::nullopt},
        {"disclosure dropped", {"my password is hunter2", "preference", "user"}, std::nullopt},
        {"key with colon redacted", {"password: hunter2", "preference", "user"},
         Fact{"password: [REDACTED]", Category::Preference}},
        {"only a key", {" sk-" + repeat('a', 30) + " ", "learning", "user"}, Fact{"[REDACTED]", Category::Learning}},
        {"a rule with fewer groups after one with more", {"The user's deploy key is api_key=sk-abcdefghijklmnopqrstuvwxyz1234", "learning", "user"},
         Fact{"The user's deploy key is api_key=[REDACTED]", Category::Learning}},
        {"white space only", {" \n\t ", "learning", "user"}, std::nullopt},
        {"500 units", {" " + repeat('a', 500) + " ", "learning", "user"}, Fact{repeat('a', 500), Category::Learning}},
        {"501 units", {repeat('a', 501), "learning", "user"}, std::nullopt},
        {"250 emoji count 500", {emojis, "learning", "user"}, Fact{emojis, Category::Learning}},
        {"250 emoji and one more unit", {emojis + "a", "learning", "user"}, std::nullopt},
        {"a random token no rule names", {"Deploys with key Xq7mR2vK9pLw4tZ8nB3cF6hJ1sD5gY0a", "learning", "user"},
         std::nullopt},
        {"a long hexadecimal token", {"Uses build 9f86d081884c7d659a2feaa0c55ad015", "learning", "user"}, std::nullopt},
        {"a random token redacted by a rule is kept", {"npm token npm_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8", "learning", "user"},
         Fact{"npm token [REDACTED]", Category::Learning}},
        {"names, paths and versions stay",
         {"Keeps /Users/alice/Development/Clients2024/Acme and React18WithTypeScript5Setup on python3.11", "learning",
          "user"},
         Fact{"Keeps /Users/alice/Development/Clients2024/Acme and React18WithTypeScript5Setup on python3.11",
              Category::Learning}},
        {"a short or plain run stays", {"Likes x86x64x86x64x86x64x86x64 and " + repeat('a', 40), "learning", "user"},
         Fact{"Likes x86x64x86x64x86x64x86x64 and " + repeat('a', 40), Category::Learning}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memory::extract::keep(c.raw), c.kept);
    }
}

TEST(MemoryFacts, FactJsonHasTextThenCategory) {
    const nlohmann::ordered_json written = Fact{"Knows Go", Category::Learning};
    EXPECT_EQ(written.dump(), R"({"text":"Knows Go","category":"learning"})");
}

}  // namespace redact_test
}  // namespace
