
    // The address to load again, as the shell gave it; only a web page or one of the
    // program's own is loaded, never a script or a local file.
    var load = document.getElementById('load');
    var address = new URLSearchParams(location.search).get('address');
    var allowed = false;
    try { allowed = ['http:', 'https:', 'reelvane:'].indexOf(new URL(address).protocol) >= 0; } catch (e) {}
    load.disabled = !allowed;
    load.addEventListener('click', function () { if (allowed) location.replace(address); });
