// The behaviour of the server's pages: the folder list sorted and filtered, the focus moved with the
// arrow keys (what a TV remote sends), and the player stepping through the folder's playable files.
// The pages work without it: every entry, step and download is a plain link.
'use strict';

(function () {
  const FOCUSABLE = 'a[href], button, input:not([hidden]), audio[controls], video[controls]';

  function shown(el) {
    return !el.hidden && el.getClientRects().length > 0;
  }

  // How far b lies from a in a direction (Infinity when it does not lie that way): the gap along
  // the direction, plus twice the gap across it, so the element straight ahead wins.
  function distance(a, b, dir) {
    const gap = (lo1, hi1, lo2, hi2) => Math.max(0, lo2 - hi1, lo1 - hi2);
    const slack = 2;
    if (dir === 'down' && b.top >= a.bottom - slack) return b.top - a.bottom + 2 * gap(a.left, a.right, b.left, b.right);
    if (dir === 'up' && b.bottom <= a.top + slack) return a.top - b.bottom + 2 * gap(a.left, a.right, b.left, b.right);
    if (dir === 'right' && b.left >= a.right - slack) return b.left - a.right + 2 * gap(a.top, a.bottom, b.top, b.bottom);
    if (dir === 'left' && b.right <= a.left + slack) return a.left - b.right + 2 * gap(a.top, a.bottom, b.top, b.bottom);
    return Infinity;
  }

  // Moves the focus to the nearest focusable element in a direction; false when there is none.
  function moveFocus(from, dir) {
    const a = from.getBoundingClientRect();
    let best = null;
    let bestDistance = Infinity;
    for (const el of document.querySelectorAll(FOCUSABLE)) {
      if (el === from || !shown(el)) continue;
      const d = distance(a, el.getBoundingClientRect(), dir);
      if (d < bestDistance) {
        best = el;
        bestDistance = d;
      }
    }
    if (!best) return false;
    best.focus();
    best.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    return true;
  }

  // The sticky bar must not hide the element the focus moves to.
  function keepClearOfBar() {
    const bar = document.querySelector('.bar');
    const sticky = bar && getComputedStyle(bar).position === 'sticky';
    document.documentElement.style.scrollPaddingTop = sticky ? bar.offsetHeight + 'px' : '';
  }

  const DIRECTIONS = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right' };

  // Arrow keys move the focus; a page's own keys come first (handled returns true).
  function navigateWithKeys(first, pageKeys) {
    document.addEventListener('keydown', (e) => {
      if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
      const target = document.activeElement;
      if (pageKeys(e, target)) {
        e.preventDefault();
        return;
      }
      const dir = DIRECTIONS[e.key];
      if (!dir) return;
      if (target && target.localName === 'input' && (dir === 'left' || dir === 'right')) return;
      if (!target || target === document.body) {
        const start = first();
        if (start) {
          start.focus();
          e.preventDefault();
        }
      } else if (moveFocus(target, dir)) {
        e.preventDefault();
      }
    });
    keepClearOfBar();
    window.addEventListener('resize', keepClearOfBar);
  }

  function localTimes() {
    try {
      const format = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
      for (const t of document.querySelectorAll('time[datetime]')) t.textContent = format.format(new Date(t.dateTime));
    } catch (err) {
      // an older browser: the times stay in UTC as the server wrote them
    }
  }

  // ---- the folder page ----------------------------------------------------------------------------

  function folderPage() {
    const table = document.getElementById('entries');
    const list = table.querySelector('tbody.list');
    const filter = document.getElementById('filter');
    const noMatch = document.getElementById('no-match');
    const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
    const FIRST_ORDER = { name: 1, length: -1, size: -1, date: -1 }; // names A to Z, longest, largest, newest first
    const nameOf = (row) => row.cells[0].querySelector('a').textContent;
    const folded = (text) => text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
    const keys = new WeakMap();
    let sort = { key: 'name', order: 1 };

    function sortBy(key, order) {
      const rows = Array.from(list.rows);
      const value = (row) => Number(row.dataset[key]);
      rows.sort((a, b) => {
        const folders = b.classList.contains('dir') - a.classList.contains('dir');
        if (folders) return folders;
        const c = key === 'name' ? 0 : value(a) - value(b);
        return c ? c * order : collator.compare(nameOf(a), nameOf(b)) * (key === 'name' ? order : 1);
      });
      const moved = document.createDocumentFragment();
      for (const row of rows) moved.appendChild(row);
      list.appendChild(moved);
      for (const th of table.tHead.rows[0].cells) {
        const button = th.querySelector('button');
        if (button && button.dataset.sort === key) th.setAttribute('aria-sort', order > 0 ? 'ascending' : 'descending');
        else th.removeAttribute('aria-sort');
      }
      sort = { key: key, order: order };
      try {
        localStorage.setItem('trovik-sort', key + ' ' + order);
      } catch (err) {
        // storage refused (a private window): the order holds for this page only
      }
    }

    function applyFilter() {
      const q = folded(filter.value.trim());
      let matches = 0;
      for (const row of list.rows) {
        if (!keys.has(row)) keys.set(row, folded(nameOf(row)));
        row.hidden = q !== '' && !keys.get(row).includes(q);
        matches += row.hidden ? 0 : 1;
      }
      noMatch.hidden = matches > 0 || list.rows.length === 0;
    }

    const visibleLinks = () => Array.from(list.querySelectorAll('tr:not([hidden]) a[href]'));

    table.tHead.addEventListener('click', (e) => {
      const button = e.target.closest('button[data-sort]');
      if (!button) return;
      const key = button.dataset.sort;
      sortBy(key, key === sort.key ? -sort.order : FIRST_ORDER[key]);
    });
    filter.hidden = false;
    filter.addEventListener('input', applyFilter);

    let saved = null;
    try {
      saved = (localStorage.getItem('trovik-sort') || '').split(' ');
    } catch (err) {
      saved = null;
    }
    if (saved && FIRST_ORDER[saved[0]] && (saved[0] !== 'name' || saved[1] === '-1')) sortBy(saved[0], Number(saved[1]) < 0 ? -1 : 1);
    localTimes();

    const up = document.querySelector('a[rel=up]');
    navigateWithKeys(() => visibleLinks()[0] || up || filter, (e, target) => {
      if (target === filter) {
        if (e.key === 'Escape' && filter.value) {
          filter.value = '';
          applyFilter();
          return true;
        }
        if (e.key === 'Enter' || e.key === 'ArrowDown') {
          const links = visibleLinks();
          if (e.key === 'Enter' && links.length === 1) links[0].click();
          else if (links.length) links[0].focus();
          return links.length > 0;
        }
        return false;
      }
      if (e.key === 'Backspace' && up) {
        up.click();
        return true;
      }
      return false;
    });
  }

  // ---- the player page -----------------------------------------------------------------------------

  function playerPage() {
    const data = JSON.parse(document.getElementById('trovik-data').textContent);
    const media = document.getElementById('media');
    const prev = document.getElementById('prev');
    const next = document.getElementById('next');
    const playFolder = document.getElementById('play-folder');
    const cannot = document.getElementById('cannot');
    let folderMode = location.hash === '#folder';

    const here = (file) => file.play + (folderMode ? '#folder' : '');

    function setStep(link, file) {
      link.querySelector('.name').textContent = file ? file.name : '';
      if (file) {
        link.href = file.play;
        link.removeAttribute('aria-disabled');
      } else {
        link.removeAttribute('href');
        link.setAttribute('aria-disabled', 'true');
      }
    }

    function play() {
      const started = media.play();
      if (started) started.catch(() => {}); // refused without a gesture: the controls stay there to press
    }

    // Shows the i-th playable file of the data in this page; one of another kind (audio or video),
    // one at an end of the data when the folder has more beyond it, and a video when either it or
    // the one shown has subtitles (its page carries its tracks) opens its own page. False when
    // there is none.
    function show(i) {
      const file = data.files[i];
      if (!file) return false;
      const edge = (i === 0 && data.more_before) || (i === data.files.length - 1 && data.more_after);
      if (file.kind !== media.localName || edge || file.subtitles || media.querySelector('track')) {
        location.assign(here(file));
        return true;
      }
      data.index = i;
      media.src = file.url;
      media.hidden = false;
      cannot.hidden = true;
      play();
      document.getElementById('title').textContent = file.name;
      document.title = file.name + ' \u2014 ' + data.folder;
      document.getElementById('meta').textContent = file.meta;
      document.getElementById('download').href = file.url;
      cannot.querySelector('a[download]').href = file.url;
      setStep(prev, data.files[i - 1]);
      setStep(next, data.files[i + 1]);
      history.replaceState(null, '', here(file));
      return true;
    }

    function setFolderMode(on) {
      folderMode = on;
      playFolder.setAttribute('aria-pressed', String(on));
      history.replaceState(null, '', here(data.files[data.index]));
    }

    if (media && data.index >= 0) {
      setFolderMode(folderMode);
      playFolder.addEventListener('click', () => {
        setFolderMode(!folderMode);
        if (folderMode && media.paused) play();
      });
      prev.addEventListener('click', (e) => {
        if (show(data.index - 1)) e.preventDefault();
      });
      next.addEventListener('click', (e) => {
        if (show(data.index + 1)) e.preventDefault();
      });
      media.addEventListener('ended', () => {
        if (folderMode) show(data.index + 1);
      });
      if ('mediaSession' in navigator) {
        navigator.mediaSession.setActionHandler('previoustrack', () => show(data.index - 1));
        navigator.mediaSession.setActionHandler('nexttrack', () => show(data.index + 1));
      }
    }
    if (media) {
      // A type this browser cannot play: the download and the playlist for a desktop player instead.
      media.addEventListener('error', () => {
        media.hidden = true;
        cannot.hidden = false;
        if (folderMode) setTimeout(() => show(data.index + 1), 1500);
      });
    }

    const toggle = () => (media.paused ? play() : media.pause());
    navigateWithKeys(() => (media && shown(media) ? media : next), (e, target) => {
      if (!media || !shown(media)) return false;
      const onMedia = target === media || !target || target === document.body;
      if (onMedia && e.key === 'Enter') toggle();
      else if (target === media && e.key === 'ArrowLeft') media.currentTime = Math.max(0, media.currentTime - 10);
      else if (target === media && e.key === 'ArrowRight') media.currentTime += 10;
      else if (e.key === 'MediaPlayPause') toggle();
      else if (e.key === 'MediaTrackNext' && !('mediaSession' in navigator)) show(data.index + 1);
      else if (e.key === 'MediaTrackPrevious' && !('mediaSession' in navigator)) show(data.index - 1);
      else return false;
      return true;
    });
  }

  if (document.body.classList.contains('folder')) folderPage();
  else if (document.body.classList.contains('player')) playerPage();
})();
