# SPDX-License-Identifier: MIT
# Doxygen's input filter for libtarv's public headers: their comments are
# plain C and C++ comments, written as the reference should read, so each
# becomes a documentation comment for what follows it (or, at the end of a
# line of code, for that line's member), and the comment that opens a file
# documents the file.  Outside `code spans` the text is escaped, so that it
# reads as written (<, >, @, \, # and & are not markup).  Lines keep their
# numbers, so doxygen's messages point into the real headers.

# The comment text t with doxygen's markup characters escaped outside
# backtick code spans.
function plain(t,    out, i, c, code) {
	out = ""
	code = 0
	for (i = 1; i <= length(t); i++) {
		c = substr(t, i, 1)
		if (c == "`")
			code = !code
		else if (!code && index("<>@\\#&", c))
			c = "\\" c
		out = out c
	}
	return out
}

# Where a comment opens on line s (the column of "//" or "/*" outside a
# string literal), or 0.
function opener(s,    i, c, q) {
	q = 0
	for (i = 1; i < length(s); i++) {
		c = substr(s, i, 1)
		if (c == "\"" && substr(s, i - 1, 1) != "\\")
			q = !q
		else if (!q && c == "/" && (substr(s, i + 1, 1) == "/" || substr(s, i + 1, 1) == "*"))
			return i
	}
	return 0
}

BEGIN { in_block = 0; head = 1 }

# The licence line opens the file's own documentation.
FNR == 1 && /SPDX-License-Identifier/ {
	if ($0 ~ /^\/\*/) {
		print "/** @file"
		join = 1	# the C header's own comment follows: one block
	} else {
		print "/// @file"
	}
	next
}

# A specialisation of a standard template (std::is_error_code_enum) is for
# the compiler, not the reader.
/^template <>$/ {
	line = $0
	if ((getline nxt) > 0 && nxt ~ /^(struct|class) std::/) {
		print "/** @cond */ " line
		print nxt " /** @endcond */"
	} else {
		print line
		print nxt
	}
	next
}

in_block {
	if (index($0, "*/")) {
		in_block = 0
		i = index($0, "*/")
		print plain(substr($0, 1, i - 1)) substr($0, i)
	} else {
		print plain($0)
	}
	next
}

{
	i = opener($0)
	if (i == 0) {
		join = 0
		print
		next
	}
	code = substr($0, 1, i - 1)
	rest = substr($0, i)
	lead = code ~ /^[ \t]*$/
	if (code ~ /^[ \t]*}[ \t;]*$/) {	# "} // namespace tarv" documents nothing
		join = 0
		print
		next
	}
	if (rest ~ /^\/\//) {
		text = substr(rest, 3)
		if (text ~ /^[\/!]/)		# already doxygen's
			print
		else if (lead)
			print code "///" plain(text)
		else
			print code "///<" plain(text)
		join = 0
		next
	}
	# A block comment.
	text = substr(rest, 3)
	if (text ~ /^[*!]/) {
		print
	} else if (join && lead) {
		rest = " *" text
		if (index(text, "*/")) print code plain(substr(rest, 1, index(rest, "*/") - 1)) "*/"
		else print code plain(rest)
	} else {
		mark = lead ? "/**" : "/**<"
		if (index(text, "*/")) {
			j = index(text, "*/")
			print code mark plain(substr(text, 1, j - 1)) substr(text, j)
			join = 0
			next
		}
		print code mark plain(text)
	}
	join = 0
	if (!index(text, "*/"))
		in_block = 1
}
