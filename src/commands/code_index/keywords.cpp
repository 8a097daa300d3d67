/*
 * Turns prompts and session messages into search queries. A prompt is scanned for identifiers and
 * for the terms of two fixed tables; the words are deduplicated, capped and joined into one query
 * or spread over several. Messages take a second route, which collects file paths, called
 * functions and identifiers from code blocks, and generate_smart_query sets these behind the
 * prompt's keywords. Order matters, because the limits keep what was found first. Cutting UTF-8
 * text to a byte length is a separate helper.
 */
#include "commands/code_index/keywords.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "support/log.hpp"
#include "support/text.hpp"

namespace varnel::commands::code_index {

static constexpr std::string_view kLogTarget = "varnel::commands::code_index::keywords";

namespace {

using support::text::Regex;

// Compiled once, on first use; PCRE2 code is safe to share between threads.
const Regex& snake_case_regex() {
    // Needs at least one underscore: "user_id" matches, "user" does not.
    static const Regex r(R"([a-zA-Z][a-zA-Z0-9]*(?:_[a-zA-Z0-9]+)+)");
    return r;
}
const Regex& word_regex() {
    static const Regex r(R"([a-zA-Z][a-zA-Z0-9]{2,})");
    return r;
}
const Regex& camel_split_regex() {
    static const Regex r(R"([a-z]+|[A-Z][a-z]*|[A-Z]+)");
    return r;
}
// `\z`: the end of the text only, as `$` is outside multi-line mode.
const Regex& file_path_regex() {
    // Group 1 is the path without its line number: "src/a.cpp:42" gives "src/a.cpp".
    static const Regex r(R"((?:^|\s)([a-zA-Z0-9_\-./\\]+\.[a-zA-Z0-9]{1,10})(?::\d+)?(?:\s|\z|,|;))");
    return r;
}
const Regex& function_call_regex() {
    // Spaces may stand before the parenthesis, so "while (" matches too, and
    // extract_context_from_history has to drop such keywords.
    static const Regex r(R"(\b([a-zA-Z_][a-zA-Z0-9_]{2,})\s*\()");
    return r;
}
const Regex& mention_regex() {
    static const Regex r(R"(@[a-zA-Z0-9_\-./]+)");
    return r;
}
const Regex& identifier_regex() {
    static const Regex r(R"(\b([A-Z][a-zA-Z0-9]+|[a-z][a-zA-Z0-9]{3,})\b)");
    return r;
}

constexpr std::array<std::string_view, 54> kStopWords = {
    "the",    "a",       "an",   "is",  "are", "was",   "were",  "be",     "been", "please", "help",
    "me",     "i",       "want", "how", "can", "could", "would", "should", "will", "shall",  "may",
    "might",  "must",    "have", "has", "had", "do",    "does",  "did",    "this", "that",   "these",
    "those",  "and",     "or",   "but", "not", "with",  "for",   "from",   "into", "about",  "after",
    "before", "between", "get",  "set", "new", "add",   "use",   "let",    "var",  "const"};

// The stated size must equal the number of entries: a surplus slot would be an empty string, which
// find() locates in every prompt. The same holds for kChineseTerms.
constexpr std::array<std::string_view, 88> kTechTerms = {
    "ui",  "ux",   "css",  "svg",   "dom",    "js",  "ts",  "py",  "go",  "rs",  "rb",   "php",  "cpp",   "jsx",  "tsx",
    "vue", "npm",  "pnpm", "yarn",  "git",    "vim", "zsh", "wsl", "api", "sdk", "cli",  "gui",  "ide",   "orm",  "mvc",
    "mvp", "mvvm", "spa",  "ssr",   "ssg",    "pwa", "cdn", "dns", "tcp", "udp", "http", "ai",   "ml",    "dl",   "nlp",
    "llm", "gpt",  "rag",  "db",    "sql",    "kv",  "etl", "io",  "os",  "vm",  "k8s",  "ci",   "cd",    "aws",  "gcp",
    "jwt", "ssh",  "ssl",  "tls",   "rsa",    "aes", "md5", "id",  "url", "uri", "xml",  "json", "yaml",  "toml", "csv",
    "rgb", "hex",  "utf",  "ascii", "base64", "fps", "gpu", "cpu", "ram", "ssd", "hdd",  "mcp",  "zorvik"};

constexpr std::array<std::string_view, 101> kChineseTerms = {
    "优化",   "重构", "修复", "添加", "删除", "更新", "实现", "集成", "修改", "调整",   "改进", "升级", "迁移",
    "部署",   "配置", "调试", "测试", "验证", "检查", "分析", "设计", "创建", "构建",   "编译", "接口", "组件",
    "模块",   "函数", "方法", "类",   "对象", "实例", "变量", "常量", "参数", "属性",   "字段", "结构", "枚举",
    "类型",   "配置", "路由", "状态", "事件", "请求", "响应", "回调", "钩子", "中间件", "插件", "扩展", "服务",
    "控制器", "模型", "视图", "登录", "注册", "权限", "认证", "授权", "缓存", "数据库", "存储", "上传", "下载",
    "导入",   "导出", "搜索", "过滤", "排序", "分页", "页面", "布局", "样式", "动画",   "表单", "按钮", "输入",
    "列表",   "弹窗", "提示", "加载", "渲染", "绑定", "监听", "接口", "端点", "网关",   "代理", "负载", "集群",
    "容器",   "日志", "查询", "插入", "更新", "删除", "事务", "索引", "关联", "聚合"};

bool is_stop_word(std::string_view w) {
    return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Letters and digits of any script.
bool is_alphanumeric(UChar32 c) {
    // Negative values stand for the start or end of the text and for malformed UTF-8; they count
    // as a word boundary.
    if (c < 0) return false;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The character ending just before byte `pos`, or -1 at the start.
UChar32 char_before(std::string_view s, std::size_t pos) {
    if (pos == 0) return -1;
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
    return c;
}

// The character starting at byte `pos`, or -1 at the end.
UChar32 char_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return -1;
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    return c;
}

std::string join(const std::vector<std::string>& items, std::size_t count, std::string_view sep = " ") {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < count; ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"' + items[i] + '"';
    }
    return out + "]";
}

}  // namespace

void TextSet::insert(std::string value) {
    // seen_ takes a copy first, and the value is moved only if it was new. items_ thus keeps the
    // order of first insertion, which decides what a limit such as "first three files" picks.
    if (seen_.insert(value).second) items_.push_back(std::move(value));
}

ExtractedKeywords extract_keywords_by_language(std::string_view prompt) {
    ExtractedKeywords out;
    std::unordered_set<std::string> taken;
    // Filters the words of the two regex passes after splitting: "user_id" yields "user", while
    // "id" is too short here and is picked up by the kTechTerms pass instead.
    auto accept = [&](std::string word) {
        if (word.size() < 3 || is_stop_word(word) || taken.count(word)) return;
        taken.insert(word);
        out.english.push_back(std::move(word));
    };

    for (const auto& m : snake_case_regex().find_all(prompt)) {
        std::size_t start = 0;
        // For "get_user_name" the segments are 0 to 3, 4 to 8 and 9 to 13; start then becomes 14,
        // past the size of 13, and the loop ends. "get" is refused as a stop word.
        while (start <= m.size()) {
            auto end = m.find('_', start);
            if (end == std::string::npos) end = m.size();
            if (end > start) accept(ascii_lower(std::string_view(m).substr(start, end - start)));
            start = end + 1;
        }
    }

    for (const auto& word : word_regex().find_all(prompt)) {
        bool lower = false, upper = false;
        for (char c : word) {
            lower = lower || (c >= 'a' && c <= 'z');
            upper = upper || (c >= 'A' && c <= 'Z');
        }
        // Mixed case is split at the capitals: "getUserName" gives get, User and Name, of which
        // "user" and "name" pass the filter. A word in a single case is taken whole.
        if (lower && upper) {
            for (const auto& part : camel_split_regex().find_all(word)) accept(ascii_lower(part));
        } else {
            accept(ascii_lower(word));
        }
    }

    // The positions below belong to this copy and not to prompt: lowering can change a character's
    // byte length, so the neighbours are read from it as well.
    const std::string lowered = support::text::to_lower(prompt);
    for (auto term : kTechTerms) {
        auto pos = lowered.find(term);
        if (pos == std::string::npos) continue;
        // Keeps short terms from matching inside words: "go" counts in "use go" but not in "gone".
        // The terms bypass accept, whose minimum length would refuse those of two letters.
        bool alone =
            !is_alphanumeric(char_before(lowered, pos)) && !is_alphanumeric(char_at(lowered, pos + term.size()));
        if (alone && taken.insert(std::string(term)).second) out.english.emplace_back(term);
    }

    // Chinese puts no spaces between words, so a substring is enough: "类型" gives both "类" and
    // "类型". A term listed twice in the table is still added once, because of taken.
    for (auto term : kChineseTerms) {
        if (prompt.find(term) == std::string_view::npos) continue;
        if (taken.insert(std::string(term)).second) out.chinese.emplace_back(term);
    }

    // Identifiers were added before the tech terms, so they outlast them in the cut. Chinese terms
    // are kept in the order of the table, not of the prompt.
    if (out.english.size() > 12) out.english.resize(12);
    if (out.chinese.size() > 5) out.chinese.resize(5);

    std::vector<std::string> all = out.english;
    all.insert(all.end(), out.chinese.begin(), out.chinese.end());
    out.combined = join(all, all.size());

    // The first five are looked at and then filtered by length: css, user, api, login, page,
    // button gives user, login and page, and button is not reached.
    for (std::size_t i = 0; i < out.english.size() && i < 5; ++i)
        if (out.english[i].size() > 3) out.individual.push_back(out.english[i]);
    for (std::size_t i = 0; i < out.chinese.size() && i < 3; ++i) out.individual.push_back(out.chinese[i]);

    LOG_DEBUG("Extracted keywords v2: combined='{}', english={}, chinese={}, individual={}", out.combined,
              quoted_list(out.english), quoted_list(out.chinese), quoted_list(out.individual));
    return out;
}

std::string extract_keywords(std::string_view prompt) {
    return extract_keywords_by_language(prompt).combined;
}

std::vector<std::string> generate_search_queries(const ExtractedKeywords& k, bool multi_round) {
    std::vector<std::string> queries;
    auto has = [&](const std::string& q) { return std::find(queries.begin(), queries.end(), q) != queries.end(); };
    // The full set goes first, because the limit of five cuts from the end and a single-round
    // search takes only the front query.
    if (!k.combined.empty()) queries.push_back(k.combined);
    if (multi_round) {
        for (const auto& word : k.individual)
            if (!word.empty() && word != k.combined) queries.push_back(word);
        // "login button 登录" gives the combined text, then login, button and 登录, then the pair
        // "login button"; the Chinese join is already there and is left out. With four or more
        // single words the five places are full and the pair is cut.
        if (k.english.size() >= 2) {
            std::string pair = k.english[0] + " " + k.english[1];
            if (!has(pair)) queries.push_back(std::move(pair));
        }
        if (!k.chinese.empty()) {
            std::string zh = join(k.chinese, k.chinese.size());
            if (!has(zh) && zh != k.combined) queries.push_back(std::move(zh));
        }
    }
    if (queries.size() > 5) queries.resize(5);
    LOG_INFO("Generated {} search queries: {}", queries.size(), quoted_list(queries));
    return queries;
}

ExtractedContext extract_context_from_history(const std::vector<HistoryMessage>& messages) {
    ExtractedContext ctx;
    for (const auto& msg : messages) {
        const std::string& text = msg.content;
        for (auto& m : file_path_regex().find_all_groups(text)) {
            const std::string& path = *m[1];
            if (path.rfind("http", 0) == 0 || path.rfind("www.", 0) == 0) continue;
            ctx.files.insert(path);
        }
        for (auto& m : function_call_regex().find_all_groups(text)) {
            const std::string& name = *m[1];
            if (name == "if" || name == "for" || name == "while" || name == "function" || name == "return") continue;
            ctx.functions.insert(name);
        }
        for (auto& m : mention_regex().find_all(text)) ctx.modules.insert(m);
        if (text.find("```") != std::string::npos) {
            std::size_t start = 0;
            std::size_t index = 0;
            while (true) {
                auto fence = text.find("```", start);
                std::string_view piece(text.data() + start, (fence == std::string::npos ? text.size() : fence) - start);
                // Pieces alternate, starting outside a fence: in "a ``` b ``` c" only b, at index
                // 1, is code. A fence left open makes the rest of the message code.
                if (index % 2 == 1) {
                    for (auto& m : identifier_regex().find_all_groups(piece)) {
                        const std::string& id = *m[1];
                        if (id.size() >= 3 && id.size() <= 30) ctx.keywords.insert(id);
                    }
                }
                if (fence == std::string::npos) break;
                start = fence + 3;
                ++index;
            }
        }
    }
    LOG_DEBUG("Extracted context: {} files, {} functions, {} modules, {} keywords", ctx.files.size(),
              ctx.functions.size(), ctx.modules.size(), ctx.keywords.size());
    return ctx;
}

std::string generate_smart_query(std::string_view prompt, const ExtractedContext& ctx) {
    // The prompt's keywords lead; behind them come at most three files, five functions and five
    // identifiers, those first met in the messages.
    std::vector<std::string> parts{extract_keywords(prompt)};
    if (!ctx.files.empty()) parts.push_back(join(ctx.files.items(), 3));
    if (!ctx.functions.empty()) parts.push_back(join(ctx.functions.items(), 5));
    if (!ctx.keywords.empty()) parts.push_back(join(ctx.keywords.items(), 5));
    std::string query = join(parts, parts.size());
    LOG_DEBUG("Generated smart query: {}", query);
    return query;
}

// n counts bytes. The result stays within it, except when the first character alone is longer; a
// text that already fits, the empty one included, comes back whole.
std::string truncate_at_char_boundary(std::string_view text, std::size_t n) {
    if (text.size() <= n) return std::string(text);
    // A byte of the form 10xxxxxx continues a character, so cutting before it would split one.
    // "a项" has four bytes: with n = 3 the end moves back to 1 and "a" remains. "项目" with n = 2
    // moves back to 0, so its first character is kept with all three bytes.
    std::size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (end > 0) return std::string(text.substr(0, end));
    // Not even the first character fits: it is kept whole.
    std::size_t first = 1;
    while (first < text.size() && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) ++first;
    return std::string(text.substr(0, first));
}

}  // namespace varnel::commands::code_index
