# Applies ipset commands, one per input line, to the file model kept by the
# recording ipset (see the comment at the top of tests/sandbox/ipset).
# Variables: model (directory), real (the real ipset), mode ("restore" or
# "single"), exist (1: -exist given), names_only (1: list -n).
# The first failing line ends the run; what earlier lines did is kept.

function fail(msg) {
	if (mode == "restore")
		printf "ipset v7.17: Error in line %d: %s\n", NR, msg > "/dev/stderr"
	else
		printf "ipset v7.17: %s\n", msg > "/dev/stderr"
	failed = 1
	exit 1
}

function check_name(name) {
	if (name == "")
		fail("Syntax error: missing set name")
	if (length(name) > 31 || name !~ /^[A-Za-z0-9_][A-Za-z0-9_.:-]*$/)
		fail("Syntax error: setname '" name "' is invalid")
}

# Reads a set from the model files once; later lines work on memory.
function load(name,    f, line, t, n) {
	if (name in loaded)
		return
	loaded[name] = 1
	has[name] = 0
	count[name] = 0
	f = model "/.type/" name
	if ((getline line < f) > 0) {
		split(line, t, " ")
		has[name] = 1
		type[name] = t[1]
		maxelem[name] = (t[2] == "maxelem") ? t[3] + 0 : 65536
		n = 0
		while ((getline line < (model "/" name)) > 0) {
			n++
			elem[name, n] = line
			member[name, line] = 1
		}
		close(model "/" name)
		count[name] = n
	}
	close(f)
}

function need_set(name) {
	check_name(name)
	load(name)
	if (!has[name])
		fail("The set with the given name does not exist")
}

function octets_ok(a,    o, i, n) {
	n = split(a, o, ".")
	if (n != 4)
		return 0
	for (i = 1; i <= 4; i++)
		if (o[i] !~ /^[0-9]+$/ || o[i] + 0 > 255)
			return 0
	return 1
}

# The element as the kernel would store it, or "" when the type refuses it.
function normalise(name, e,    hx, p) {
	if (type[name] == "hash:mac") {
		hx = "[0-9A-Fa-f][0-9A-Fa-f]"
		if (e !~ ("^" hx ":" hx ":" hx ":" hx ":" hx ":" hx "$"))
			return ""
		return toupper(e)
	}
	if (type[name] == "hash:ip")
		return octets_ok(e) ? e : ""
	if (type[name] == "hash:net") {
		p = index(e, "/")
		if (p == 0)
			return octets_ok(e) ? e "/32" : ""
		if (!octets_ok(substr(e, 1, p - 1)) || substr(e, p + 1) !~ /^[0-9]+$/ \
		    || substr(e, p + 1) + 0 > 32)
			return ""
		return e
	}
	return e
}

function all_sets(list,    cmd, n, name) {
	n = 0
	cmd = "ls " model
	while ((cmd | getline name) > 0)
		list[++n] = name
	close(cmd)
	return n
}

function do_create(name, settype, nf,    i, me) {
	check_name(name)
	if (settype == "")
		fail("Syntax error: Missing mandatory argument: typename")
	if (settype !~ /^(hash|bitmap|list):/)
		fail("Syntax error: Typename '" settype "' is unknown")
	load(name)
	if (has[name])
		fail("Set cannot be created: set with the same name already exists")
	me = 65536
	for (i = 4; i < nf; i++)
		if ($i == "maxelem")
			me = $(i + 1) + 0
	if (system(real " create " name " hash:ip 2>/dev/null") != 0)
		fail("Set cannot be created: set with the same name already exists")
	has[name] = 1
	type[name] = settype
	maxelem[name] = me
	count[name] = 0
	touched[name] = 1
}

function do_add(name, e,    v) {
	need_set(name)
	if (e == "")
		fail("Syntax error: Missing second mandatory argument to command add")
	v = normalise(name, e)
	if (v == "")
		fail("Syntax error: cannot parse " e " as a " type[name] " element")
	if ((name, v) in member) {
		if (exist)
			return
		fail("Element cannot be added to the set: it's already added")
	}
	if (count[name] >= maxelem[name])
		fail("Hash is full, cannot add more elements")
	count[name]++
	elem[name, count[name]] = v
	member[name, v] = 1
	touched[name] = 1
}

function do_del(name, e,    v, i, j) {
	need_set(name)
	v = normalise(name, e)
	if (v == "" || !((name, v) in member)) {
		if (exist)
			return
		fail("Element cannot be deleted from the set: it's not added")
	}
	delete member[name, v]
	j = 0
	for (i = 1; i <= count[name]; i++)
		if (elem[name, i] != v)
			elem[name, ++j] = elem[name, i]
	count[name] = j
	touched[name] = 1
}

function do_flush(name,    i) {
	need_set(name)
	for (i = 1; i <= count[name]; i++)
		delete member[name, elem[name, i]]
	count[name] = 0
	touched[name] = 1
}

function do_destroy(name) {
	need_set(name)
	if (system(real " destroy " name " 2>/dev/null") != 0)
		fail("Set cannot be destroyed: it is in use by a kernel component")
	do_flush(name)
	has[name] = 0
}

function references(name,    cmd, line, r) {
	r = 0
	cmd = real " list -t " name " 2>/dev/null"
	while ((cmd | getline line) > 0)
		if (line ~ /^References: /)
			r = substr(line, 13) + 0
	close(cmd)
	return r
}

function do_list(name,    i) {
	need_set(name)
	if (listed++)
		print ""
	if (names_only) {
		print name
		return
	}
	print "Name: " name
	print "Type: " type[name]
	print "Revision: 0"
	print "Header: maxelem " maxelem[name]
	print "Size in memory: 0"
	print "References: " references(name)
	print "Number of entries: " count[name]
	print "Members:"
	for (i = 1; i <= count[name]; i++)
		print elem[name, i]
}

function do_save(name,    i) {
	need_set(name)
	print "create " name " " type[name] " maxelem " maxelem[name]
	for (i = 1; i <= count[name]; i++)
		print "add " name " " elem[name, i]
}

function each_set(what,    list, n, i) {
	n = all_sets(list)
	for (i = 1; i <= n; i++) {
		if (what == "flush")
			do_flush(list[i])
		else if (what == "destroy")
			do_destroy(list[i])
		else if (what == "list")
			do_list(list[i])
		else
			do_save(list[i])
	}
}

/^[ \t]*(#|$)/ || $1 == "COMMIT" {
	next
}

{
	cmd = $1
	if (mode == "restore" && cmd != "create" && cmd != "add" && cmd != "del" \
	    && cmd != "flush" && cmd != "destroy")
		fail("Syntax error: Unknown command " cmd " in restore mode")

	if (cmd == "create")
		do_create($2, $3, NF + 1)
	else if (cmd == "add")
		do_add($2, $3)
	else if (cmd == "del")
		do_del($2, $3)
	else if (cmd == "test") {
		need_set($2)
		v = normalise($2, $3)
		if (!(($2, v) in member))
			fail($3 " is NOT in set " $2 ".")
		printf "Warning: %s is in set %s.\n", $3, $2 > "/dev/stderr"
	} else if (cmd == "flush" || cmd == "destroy" || cmd == "list" || cmd == "save") {
		if (NF >= 2) {
			if (cmd == "flush")
				do_flush($2)
			else if (cmd == "destroy")
				do_destroy($2)
			else if (cmd == "list")
				do_list($2)
			else
				do_save($2)
		} else
			each_set(cmd)
	} else if (cmd == "version")
		print "ipset v7.17, protocol version: 7 (sandbox recorder)"
	else
		fail("No command specified: unknown argument " cmd)
}

END {
	for (name in touched) {
		if (has[name]) {
			f = model "/" name
			printf "" > f
			for (i = 1; i <= count[name]; i++)
				print elem[name, i] > f
			close(f)
			f = model "/.type/" name
			print type[name] " maxelem " maxelem[name] > f
			close(f)
		} else
			system("rm -f " model "/" name " " model "/.type/" name)
	}
	exit failed ? 1 : 0
}
