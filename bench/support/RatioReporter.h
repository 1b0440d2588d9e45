#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace nimbra::bench {

// Prints the console report and keeps each benchmark's real time per iteration, so that a
// program can print its figures as ratios against a baseline measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }

    double time(const std::string &name) const
    {
        const auto it = m_times.find(name);
        return it == m_times.end() ? 0.0 : it->second;
    }

    // numerator / denominator: how many times faster the denominator's benchmark is.
    void printRatio(const char *label, const std::string &numerator,
                    const std::string &denominator) const
    {
        const double top = time(numerator), bottom = time(denominator);
        std::printf("%s = %.2f\n", label, bottom > 0 ? top / bottom : 0.0);
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace nimbra::bench
