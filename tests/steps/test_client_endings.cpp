// Every way the client ends, from its own table, against what the README's
// exit-status table and the manual page's EXIT STATUS and DIAGNOSTICS say
// of it: the same status, and the same line once the marks are read as
// the documents name them. A new ending without its rows fails here, and
// so does a row that no ending has any more.
#include <gtest/gtest.h>
#include <cstddef>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "processes.h"
#include "client.h"

namespace
{

// A line that a document gives for a status.
struct Told
{
	std::string line;
	int         status; // -1: no status (the manual's "Not an error")
	std::string where;
};

// Each row of the README's exit-status table (its first column headed
// "status"): the client's lines in it, each in backquotes, with the status
// that the row's first cell gives; and every status a row gives.
std::vector<Told> readme_rows(
    const std::string &readme, std::set<int> *statuses)
{
	std::istringstream in(readme);
	std::string        row;
	std::vector<Told>  told;
	bool               in_table = false;

	while (std::getline(in, row))
	{
		if (std::regex_search(row, std::regex("^\\|[^|]*status *\\|")))
		{
			in_table = true;
			continue;
		}
		if (in_table && row.rfind("|", 0) != 0)
			break;
		std::smatch status;
		if (!in_table
		    || !std::regex_search(
		        row, status, std::regex("^\\| *([0-9]+) *\\|")))
			continue;
		statuses->insert(std::stoi(status[1]));
		const std::regex quoted("`([^`]*)`");
		for (auto q = std::sregex_iterator(row.begin(), row.end(), quoted);
		     q != std::sregex_iterator(); ++q)
			if ((*q)[1].str().rfind("client: ", 0) == 0)
				told.push_back(
				    {(*q)[1], std::stoi(status[1]), "README: " + row});
	}
	return (told);
}

// The lines of a manual page's section, from its .SH to the next.
std::vector<std::string> man_section(
    const std::string &page, const std::string &name)
{
	std::istringstream       in(page);
	std::string              line;
	std::vector<std::string> lines;
	bool                     in_section = false;

	while (std::getline(in, line))
	{
		if (line.rfind(".SH ", 0) == 0)
			in_section = line == ".SH " + name;
		else if (in_section)
			lines.push_back(line);
	}
	return (lines);
}

// The text a .B or .BI request sets: its arguments run together, quotes
// taken off.
std::string request_text(const std::string &request)
{
	std::string text;
	size_t      at = request.find(' ');

	while (at != std::string::npos && at < request.size())
	{
		while (at < request.size() && request[at] == ' ')
			at++;
		if (at >= request.size())
			break;
		const bool   quoted = request[at] == '"';
		const size_t from = quoted ? at + 1 : at;
		const size_t end = request.find(quoted ? '"' : ' ', from);

		text += request.substr(
		    from, end == std::string::npos ? std::string::npos : end - from);
		at = end == std::string::npos ? end : end + (quoted ? 1 : 0);
	}
	for (size_t dash; (dash = text.find("\\-")) != std::string::npos;)
		text.replace(dash, 2, "-");
	for (size_t quote; (quote = text.find("\\(dq")) != std::string::npos;)
		text.replace(quote, 4, "\"");
	return (text);
}

// DIAGNOSTICS: each tagged paragraph's tag is a line, and the text that
// follows a run of them ("Status 2.") gives their status.
std::vector<Told> man_diagnostics(const std::string &page)
{
	const std::vector<std::string> lines = man_section(page, "DIAGNOSTICS");
	std::vector<Told>              told;
	size_t unsettled = 0; // lines still without a status

	for (size_t i = 0; i < lines.size(); i++)
	{
		const std::string &line = lines[i];
		std::smatch        status;

		if (line == ".TP" && i + 1 < lines.size()
		    && (lines[i + 1].rfind(".B ", 0) == 0
		        || lines[i + 1].rfind(".BI ", 0) == 0))
		{
			told.push_back(
			    {request_text(lines[++i]), -1, "client.1: " + lines[i]});
			unsettled++;
		}
		else if (std::regex_search(
		             line, status, std::regex("^Status ([0-9]+)")))
		{
			for (size_t t = told.size() - unsettled; t < told.size(); t++)
				told[t].status = std::stoi(status[1]);
			unsettled = 0;
		}
		else if (line.rfind(".", 0) != 0)
			unsettled = 0; // "Not an error": the waiting notice
	}
	return (told);
}

// EXIT STATUS: each tagged paragraph's tag is a status.
std::set<int> man_statuses(const std::string &page)
{
	const std::vector<std::string> lines = man_section(page, "EXIT STATUS");
	std::set<int>                  statuses;

	for (size_t i = 0; i + 1 < lines.size(); i++)
	{
		std::smatch status;

		if (lines[i] == ".TP"
		    && std::regex_match(
		        lines[i + 1], status, std::regex("\\.B ([0-9]+)")))
			statuses.insert(std::stoi(status[1]));
	}
	return (statuses);
}

// What the marks of the program's line may read in the documents: N for
// the pid, a word for why, K of T for the bits, and a byte's place and
// value as letters or as an example's numbers.
std::string silence_seconds(void)
{
	return (std::to_string(g_silence_ns / 1000000000));
}

std::regex line_pattern(const std::string &line, std::string *unknown)
{
	std::string pattern;

	for (size_t i = 0; i < line.size(); i++)
	{
		const char c = line[i];

		if (c == '%' && i + 1 < line.size())
		{
			const char mark = line[++i];

			if (mark == 'p')
				pattern += "N";
			else if (mark == 'w')
				pattern += "(REASON|WHY|reason|why)";
			else if (mark == 'n')
				pattern += "K";
			else if (mark == 't')
				pattern += "T";
			else if (mark == 's')
				pattern += silence_seconds();
			else if (mark == 'i')
				pattern += "(I|[0-9]+)";
			else if (mark == 'b')
				pattern += "(B|[0-9]+)";
			else
				*unknown += std::string("%") + mark;
			continue;
		}
		if (std::string("^$\\.*+?()[]{}|/").find(c) != std::string::npos)
			pattern += '\\';
		pattern += c;
	}
	return (std::regex(pattern));
}

TEST(ClientEndings, EveryEndingHasItsStatusAndLineInTheReadmeAndTheManual)
{
	const std::string       readme = read_file(XEL_SOURCE_DIR "/README.md");
	const std::string       page = read_file(XEL_SOURCE_DIR "/man/client.1.in");
	std::set<int>           readme_statuses;
	const std::vector<Told> rows = readme_rows(readme, &readme_statuses);
	const std::vector<Told> diagnostics = man_diagnostics(page);
	const std::set<int>     exit_statuses = man_statuses(page);
	std::vector<int>        rows_matched(rows.size(), 0);
	std::vector<int>        diagnostics_matched(diagnostics.size(), 0);
	std::set<int>           statuses;

	ASSERT_FALSE(rows.empty()) << "no exit-status table in the README";
	ASSERT_FALSE(diagnostics.empty()) << "no DIAGNOSTICS in client.1";
	ASSERT_FALSE(exit_statuses.empty()) << "no EXIT STATUS in client.1";
	for (size_t e = 0; e < end_count(); e++)
	{
		const t_end       end = static_cast<t_end>(e);
		const int         status = end_status(end);
		const char       *line = end_line(end);
		const std::string what = "ending " + std::to_string(e) + " (status "
		    + std::to_string(status)
		    + (line ? std::string(", \"") + line + "\")" : ")");

		statuses.insert(status);
		EXPECT_TRUE(readme_statuses.count(status))
		    << what << ": no row in the README";
		EXPECT_TRUE(exit_statuses.count(status))
		    << what << ": not in EXIT STATUS";
		if (!line)
			continue;
		std::string      unknown;
		const std::regex pattern = line_pattern(line, &unknown);
		EXPECT_EQ(unknown, "") << what << ": marks the documents cannot name";
		EXPECT_EQ(std::string(line).find('\n'), std::string::npos) << what;
		struct Document
		{
			const std::vector<Told> &told;
			std::vector<int>        &matched;
			const char              *name;
		};
		const Document documents[] = {
		    {rows, rows_matched, "the README's table"},
		    {diagnostics, diagnostics_matched, "DIAGNOSTICS"},
		};
		for (const Document &d : documents)
		{
			int found = 0;

			for (size_t t = 0; t < d.told.size(); t++)
				if (std::regex_match(d.told[t].line, pattern))
				{
					found++;
					d.matched[t]++;
					EXPECT_EQ(d.told[t].status, status)
					    << what << ": another status in " << d.name << ", "
					    << d.told[t].where;
				}
			EXPECT_EQ(found, 1) << what << ": lines in " << d.name;
		}
	}
	for (size_t t = 0; t < rows.size(); t++)
		EXPECT_EQ(rows_matched[t], 1)
		    << "a line no ending says: " << rows[t].line;
	for (size_t t = 0; t < diagnostics.size(); t++)
		if (diagnostics[t].status >= 0)
		{
			EXPECT_EQ(diagnostics_matched[t], 1)
			    << "a line no ending says: " << diagnostics[t].line;
		}
	for (int status : readme_statuses)
		EXPECT_TRUE(statuses.count(status))
		    << "a status no ending has, in the README: " << status;
	for (int status : exit_statuses)
		EXPECT_TRUE(statuses.count(status))
		    << "a status no ending has, in EXIT STATUS: " << status;
}

// The silence limit is the one count of whole seconds that the README, the
// manual pages and the guarantees state, wherever they state one: changing
// it changes the lines (their mark), and this finds each place the words
// still give the old figure.
TEST(ClientEndings, TheDocumentsGiveTheSilenceLimitOfTheCode)
{
	const char *const documents[] = {"/README.md", "/man/client.1.in",
	    "/man/server.1.in", "/docs/guarantees.md"};
	const std::regex  seconds("\\b([0-9]+) seconds?\\b");
	int               stated = 0;

	for (const char *name : documents)
	{
		const std::string text = read_file(std::string(XEL_SOURCE_DIR) + name);

		ASSERT_FALSE(text.empty()) << name;
		for (auto m = std::sregex_iterator(text.begin(), text.end(), seconds);
		     m != std::sregex_iterator(); ++m, stated++)
			EXPECT_EQ((*m)[1].str(), silence_seconds())
			    << name << ": \"" << (*m)[0] << "\"";
	}
	EXPECT_GT(stated, 0) << "the silence limit is stated nowhere";
}

} // namespace
