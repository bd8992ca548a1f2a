/*
 * Builds Prometheus text by appending to one string. family writes the HELP and TYPE lines, and
 * sample writes one name{labels} value line. Histogram keeps a count per bucket, and write turns
 * these into cumulative _bucket samples ending at le="+Inf", followed by _sum and _count. The
 * writer does not check that samples follow their family.
 */
#include "station/http/prom_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vornstation {

namespace {

// Label values escape the backslash, the double quote and the newline; nothing else.
std::string escaped(const std::string& v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string number(double v) {
    // The format spells infinities as +Inf and -Inf, which the printf conversion would not give.
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[32];
    // %.10g keeps ten significant digits and drops trailing zeros, so a count of 3 prints as 3.
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

}  // namespace

void PromWriter::family(const std::string& name, const char* type, const char* help) {
    out_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void PromWriter::sample(const std::string& name, const PromLabels& labels, double value) {
    out_ += name;
    if (!labels.empty()) {
        out_ += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i) out_ += ',';
            out_ += labels[i].name + "=\"" + escaped(labels[i].value) + "\"";
        }
        out_ += '}';
    }
    out_ += ' ' + number(value) + '\n';
}

Histogram::Histogram(const std::vector<double>* bounds) : bounds_(bounds), counts_(bounds->size() + 1, 0) {}

void Histogram::observe(double v) {
    // lower_bound takes the first bound not below v, so a value equal to a bound lands in that
    // bound's bucket. For example, with bounds {1, 2.5}, 1 goes to index 0, 2 to index 1 and 3 to
    // index 2, the +Inf slot.
    const size_t i = std::lower_bound(bounds_->begin(), bounds_->end(), v) - bounds_->begin();
    ++counts_[i];
    sum_ += v;
    ++count_;
}

void Histogram::write(PromWriter& w, const std::string& name, const PromLabels& labels) const {
    uint64_t below = 0;
    for (size_t i = 0; i <= bounds_->size(); ++i) {
        // Running total: each bucket's sample counts everything at or below its bound.
        below += counts_[i];
        PromLabels l = labels;
        l.push_back({"le", number(i < bounds_->size() ? (*bounds_)[i] : INFINITY)});
        w.sample(name + "_bucket", l, static_cast<double>(below));
    }
    w.sample(name + "_sum", labels, sum_);
    w.sample(name + "_count", labels, static_cast<double>(count_));
}

}  // namespace vornstation
